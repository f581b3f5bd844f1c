/*
 * Reads SOCKS messages from the front of a byte buffer and builds the reply bytes, keeping no
 * state between calls. The negotiation parsers start over from the first byte each time, so they
 * expect everything gathered so far. They fill their results as they go: these count only when the
 * answer is Complete. A length is checked before the bytes it covers are read, because Byte, Port
 * and Dotted index without a bounds check. The replies share AppendAddress, which puts address and
 * port in the order the version needs.
 */
#include "proxy/SocksMessage.h"

#include "platform/HostNames.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// A plain char may be signed: without the cast, byte 0xC8 could read as -56 instead of 200 and
// spoil lengths and addresses.
uint8_t Byte(const std::string& bytes, size_t at) { return static_cast<uint8_t>(bytes[at]); }

// High byte first: 0x01 0xBB gives 1 * 256 + 187 = 443.
uint16_t Port(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(Byte(bytes, at) << 8 | Byte(bytes, at + 1));
}

std::string Dotted(const std::string& bytes, size_t at) {
    return std::to_string(Byte(bytes, at)) + "." + std::to_string(Byte(bytes, at + 1)) + "." +
           std::to_string(Byte(bytes, at + 2)) + "." + std::to_string(Byte(bytes, at + 3));
}

// A message that is not whole yet is refused once it outgrows the bound.
SocksMessage::Parse NotYet(const std::string& bytes) {
    // At 511 bytes an unfinished message may still grow; at 512 it is refused.
    return bytes.size() >= SocksMessage::kMaxMessage ? SocksMessage::Parse::Invalid
                                                     : SocksMessage::Parse::Incomplete;
}

void AppendAddress(std::string& out, const std::string& address, uint16_t port, bool portFirst) {
    // Text that is no dotted address is written as 0.0.0.0. SOCKS 4 wants the port ahead of the
    // address, SOCKS 5 behind it.
    const uint32_t value = platform::ParseDottedIPv4(address).value_or(0);
    char raw[4];
    std::memcpy(raw, &value, 4); // already network order
    const char portBytes[2] = {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
    if (portFirst) out.append(portBytes, 2);
    out.append(raw, 4);
    if (!portFirst) out.append(portBytes, 2);
}

} // namespace

SocksMessage::Parse SocksMessage::ParseSocks4(const std::string& bytes, Request& request) {
    // Eight fixed bytes and at least the zero that ends an empty user id.
    if (bytes.size() < 9) return NotYet(bytes);
    // The search starts behind the fixed part, since port and address may hold zero bytes
    // themselves.
    const size_t userEnd = bytes.find('\0', 8);
    if (userEnd == std::string::npos) return NotYet(bytes);
    request.version = 4;
    request.command = Byte(bytes, 1);
    request.port = Port(bytes, 2);
    request.destination = Dotted(bytes, 4);
    request.length = userEnd + 1;
    // 0.0.0.x with x not 0: the host name follows the user id.
    const bool named = Byte(bytes, 4) == 0 && Byte(bytes, 5) == 0 && Byte(bytes, 6) == 0 && Byte(bytes, 7) != 0;
    if (named) {
        // With user id "ab" its zero is at 10; the name "host" takes 11 to 14, its zero is at 15
        // and the length is 16.
        const size_t nameEnd = bytes.find('\0', userEnd + 1);
        if (nameEnd == std::string::npos) return NotYet(bytes);
        if (nameEnd == userEnd + 1) return Parse::Invalid;
        request.destination = bytes.substr(userEnd + 1, nameEnd - userEnd - 1);
        request.length = nameEnd + 1;
    }
    // A whole message that came in one read never went through NotYet, so the bound is applied
    // here too.
    return request.length > kMaxMessage ? Parse::Invalid : Parse::Complete;
}

SocksMessage::Parse SocksMessage::ParseGreeting(const std::string& bytes, std::vector<uint8_t>& methods,
                                                size_t& length) {
    if (bytes.size() < 2) return NotYet(bytes);
    // The second byte counts the methods: 5, 2, 0, 2 makes a length of 4. A count of 0 is Complete
    // with an empty list.
    length = 2 + static_cast<size_t>(Byte(bytes, 1));
    if (bytes.size() < length) return NotYet(bytes);
    methods.assign(bytes.begin() + 2, bytes.begin() + static_cast<std::ptrdiff_t>(length));
    return Parse::Complete;
}

SocksMessage::Parse SocksMessage::ParseLogin(const std::string& bytes, Login& login) {
    if (bytes.size() < 2) return NotYet(bytes);
    // This message carries its own version number, 1, not the 5 of the SOCKS version.
    if (Byte(bytes, 0) != 1) return Parse::Invalid;
    const size_t userLength = Byte(bytes, 1);
    // The password's length byte sits right behind the user name, so it must be in before it can
    // be read. A 3-byte user and a 4-byte password make 3 + 3 + 4 = 10 bytes.
    if (bytes.size() < 3 + userLength) return NotYet(bytes);
    const size_t passwordLength = Byte(bytes, 2 + userLength);
    login.length = 3 + userLength + passwordLength;
    if (bytes.size() < login.length) return NotYet(bytes);
    login.user = bytes.substr(2, userLength);
    login.password = bytes.substr(3 + userLength, passwordLength);
    return Parse::Complete;
}

SocksMessage::Parse SocksMessage::ParseSocks5(const std::string& bytes, Request& request) {
    // The fifth byte is needed up front because it holds the name length for address type 3.
    if (bytes.size() < 5) return NotYet(bytes);
    if (Byte(bytes, 0) != 5) return Parse::Invalid;
    request.version = 5;
    request.command = Byte(bytes, 1);
    request.flags = Byte(bytes, 2);
    request.addressType = Byte(bytes, 3);
    if (request.addressType == 1) {
        if (bytes.size() < 10) return NotYet(bytes);
        request.destination = Dotted(bytes, 4);
        request.port = Port(bytes, 8);
        request.length = 10;
        return Parse::Complete;
    }
    if (request.addressType == 3) {
        const size_t nameLength = Byte(bytes, 4);
        // For a 3-byte name the port starts at 8 and the message takes 10 bytes.
        request.length = 5 + nameLength + 2;
        if (bytes.size() < request.length) return NotYet(bytes);
        if (nameLength == 0) return Parse::Invalid;
        request.destination = bytes.substr(5, nameLength);
        request.port = Port(bytes, 5 + nameLength);
        return Parse::Complete;
    }
    // An address type we don't serve (IPv6 among them): answered with code 8.
    request.length = bytes.size();
    return Parse::Complete;
}

// A datagram arrives whole or not at all, so a short one is simply false, with no answer for
// waiting. The data may be empty: dataStart then equals the datagram's size.
bool SocksMessage::ParseUdpHeader(const std::string& datagram, std::string& host, uint16_t& port,
                                  size_t& dataStart) {
    // A fragment (FRAG not 0) is dropped: fragments are not put back together.
    if (datagram.size() < 4 || Byte(datagram, 2) != 0) return false;
    const uint8_t type = Byte(datagram, 3);
    if (type == 1) {
        if (datagram.size() < 10) return false;
        host = Dotted(datagram, 4);
        port = Port(datagram, 8);
        dataStart = 10;
        return true;
    }
    if (type == 3) {
        if (datagram.size() < 5) return false;
        const size_t nameLength = Byte(datagram, 4);
        // Seven is the four leading bytes, the length byte and the two port bytes.
        if (nameLength == 0 || datagram.size() < 7 + nameLength) return false;
        host = datagram.substr(5, nameLength);
        port = Port(datagram, 5 + nameLength);
        dataStart = 7 + nameLength;
        return true;
    }
    return false;
}

std::string SocksMessage::Socks4Reply(uint8_t code, const std::string& address, uint16_t port) {
    // Built from a list of characters, because a string literal would end at its leading zero
    // byte.
    std::string reply{'\0', static_cast<char>(code)};
    AppendAddress(reply, address, port, true);
    return reply;
}

std::string SocksMessage::Socks5Reply(uint8_t code, uint8_t reserved, const std::string& address, uint16_t port) {
    std::string reply{'\5', static_cast<char>(code), static_cast<char>(reserved), '\1'};
    AppendAddress(reply, address, port, false);
    return reply;
}

std::string SocksMessage::UdpHeader(const std::string& address, uint16_t port) {
    std::string header{'\0', '\0', '\0', '\1'};
    AppendAddress(header, address, port, false);
    return header;
}
