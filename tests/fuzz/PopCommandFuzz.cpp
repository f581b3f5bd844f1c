// Drives what the POP3 server makes of client bytes and stored messages:
// command words, message numbers, the gateway's first line, and the reply
// streams of RETR and TOP.
#include "mailbox/PopCommandTable.h"
#include "mailbox/PopGatewayDial.h"
#include "mailbox/PopMessageStream.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(start, end - start);
        const size_t blank = line.find(' ');
        PopCommandTable::Find(line.substr(0, blank));
        const std::string argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        PopCommandTable::ReadNumber(argument);
        std::string command, host;
        uint16_t port = 0;
        PopGatewayDial::ParseTarget(line, command, host, port);
        start = end + 1;
    }
    const int64_t lines = size ? static_cast<int8_t>(data[0]) : 0;
    for (PopMessageStream stream : {PopMessageStream::WholeMessage(), PopMessageStream::HeadAndLines(lines)}) {
        std::string out;
        const size_t chunk = size % 7 + 1;
        for (size_t at = 0; at < size && !stream.Complete(); at += chunk)
            stream.Feed(input.data() + at, std::min(chunk, size - at), out);
        stream.Finish(out);
    }
    return 0;
}
