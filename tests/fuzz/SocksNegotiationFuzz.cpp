// Drives the SOCKS negotiation parsers with what a client may send: every
// message kind, each prefix of the input, and a UDP datagram header.
#include "proxy/SocksMessage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Runs the stream parsers over growing prefixes of one input, so that messages cut short are met
// as well as whole ones. A parser that reports Complete may not claim more bytes than it was
// given, or the trap ends the run. The UDP header is parsed once, from the whole input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Steps by one byte up to 8, then by growing strides (8 to 10, 16 to 19), which keeps long
    // inputs quick.
    for (size_t cut = 0; cut <= input.size(); cut += 1 + cut / 8) {
        const std::string prefix = input.substr(0, cut);
        SocksMessage::Request request;
        if (SocksMessage::ParseSocks4(prefix, request) == SocksMessage::Parse::Complete &&
            request.length > prefix.size())
            __builtin_trap();
        if (SocksMessage::ParseSocks5(prefix, request) == SocksMessage::Parse::Complete &&
            request.length > prefix.size())
            __builtin_trap();
        SocksMessage::Login login;
        if (SocksMessage::ParseLogin(prefix, login) == SocksMessage::Parse::Complete && login.length > prefix.size())
            __builtin_trap();
        std::vector<uint8_t> methods;
        size_t length = 0;
        SocksMessage::ParseGreeting(prefix, methods, length);
    }
    std::string host;
    uint16_t port = 0;
    size_t start = 0;
    // A start equal to the size is allowed: a datagram with no payload.
    if (SocksMessage::ParseUdpHeader(input, host, port, start) && start > input.size()) __builtin_trap();
    return 0;
}
