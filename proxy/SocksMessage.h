#pragma once
// The SOCKS 4/4a and 5 negotiation messages: whether the bytes so far hold a
// whole message, what it says, and the reply bytes. A message counts only
// once every byte it announces is in: a 4/4a request at the zero byte that
// ends its user id (and host name), a 5 request at the last name byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class SocksMessage {
public:
    // Longest negotiation message a client may send.
    static constexpr size_t kMaxMessage = 512;

    enum class Parse { Incomplete, Complete, Invalid };

    struct Request {
        int32_t version = 0;
        int32_t command = 0;
        int32_t flags = 0;       // SOCKS 5: the reserved byte
        int32_t addressType = 0; // SOCKS 5: 1, 3 or what the client sent
        std::string destination; // dotted address or host name
        uint16_t port = 0;
        size_t length = 0;       // bytes the message took
    };
    struct Login {
        std::string user;
        std::string password;
        size_t length = 0;
    };

    // SOCKS 4 and 4a CONNECT/BIND request (the first byte is 4).
    static Parse ParseSocks4(const std::string& bytes, Request& request);
    // SOCKS 5 greeting: the offered methods.
    static Parse ParseGreeting(const std::string& bytes, std::vector<uint8_t>& methods, size_t& length);
    // User name and password message (RFC 1929).
    static Parse ParseLogin(const std::string& bytes, Login& login);
    // SOCKS 5 request. An address type other than 1 and 3 is Complete with
    // that addressType: the caller answers it with code 8.
    static Parse ParseSocks5(const std::string& bytes, Request& request);
    // The header of a client's UDP datagram: the target and where the data starts;
    // false for a fragment (FRAG not 0), which is dropped.
    static bool ParseUdpHeader(const std::string& datagram, std::string& host, uint16_t& port, size_t& dataStart);

    // Reply bytes. `address` is a dotted text ("0.0.0.0" when none).
    static std::string Socks4Reply(uint8_t code, const std::string& address, uint16_t port);
    static std::string Socks5Reply(uint8_t code, uint8_t reserved, const std::string& address, uint16_t port);
    // The 10-byte header in front of a datagram relayed to the client.
    static std::string UdpHeader(const std::string& address, uint16_t port);
};
