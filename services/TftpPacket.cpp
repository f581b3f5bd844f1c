/*
 * Turns a request datagram into a Request and then Options, and builds outgoing packets as byte
 * strings. ParseRequest splits the datagram at its zero bytes and keeps options as plain text;
 * ReadOptions picks those it understands and sets a flag for each one accepted. BuildOptionAck
 * follows these flags, so a rejected option is simply missing from the acknowledgement.
 */
#include "services/TftpPacket.h"

#include <strings.h>

#include <cstring>

namespace tftp {

namespace {

void Put16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

void PutText(std::string& out, const std::string& text) {
    out += text;
    out.push_back('\0');
}

// A text that ends with a zero byte before `end`; false when none does.
bool TakeText(const uint8_t*& next, const uint8_t* end, std::string& text) {
    // The search stops at `end`, so an unended text is never read past the datagram. On failure
    // `next` stays where it was.
    const void* zero = std::memchr(next, 0, static_cast<size_t>(end - next));
    if (!zero) return false;
    const auto* stop = static_cast<const uint8_t*>(zero);
    text.assign(reinterpret_cast<const char*>(next), static_cast<size_t>(stop - next));
    next = stop + 1;
    return true;
}

// A plain decimal number up to `maximum`; false for anything else.
bool ReadNumber(const std::string& text, uint64_t maximum, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying, so the value can neither pass the maximum nor wrap. With
        // maximum 255 and value 25, digit 5 passes (250 / 10 = 25) but digit 6 fails (249 / 10 =
        // 24). The unsigned subtraction needs a maximum of at least 9, which the calls below meet.
        if (value > (maximum - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

} // namespace

uint16_t Get16(const uint8_t* field) { return static_cast<uint16_t>((field[0] << 8) | field[1]); }

bool ParseRequest(const uint8_t* data, size_t length, Request& request) {
    if (length < 2) return false;
    request = Request{};
    request.opcode = Get16(data);
    if (request.opcode != kReadRequest && request.opcode != kWriteRequest) return false;
    const uint8_t* next = data + 2;
    const uint8_t* end = data + length;
    if (!TakeText(next, end, request.fileName) || !TakeText(next, end, request.mode)) return false;
    std::string name, value;
    // Each text taken moves `next` forward by at least its zero byte, so the loop ends. A name
    // without an ended value is not stored, and the request still counts as well-formed.
    while (next < end && TakeText(next, end, name) && TakeText(next, end, value))
        request.options.emplace_back(name, value);
    return true;
}

Options ReadOptions(const Request& request) {
    Options options;
    for (const auto& [name, value] : request.options) {
        uint64_t number = 0;
        if (strcasecmp(name.c_str(), "blksize") == 0) {
            // A value out of range changes nothing: blksize 7 leaves 512 and the flag unset. If an
            // option is repeated, the last acceptable value wins.
            if (ReadNumber(value, kMaxBlockSize, number) && number >= kMinBlockSize) {
                options.blockSize = number;
                options.blockSizeTaken = true;
            }
        } else if (strcasecmp(name.c_str(), "timeout") == 0) {
            if (ReadNumber(value, 255, number) && number >= 1) {
                options.timeoutSeconds = static_cast<uint32_t>(number);
                options.timeoutTaken = true;
            }
        } else if (strcasecmp(name.c_str(), "tsize") == 0) {
            if (ReadNumber(value, UINT64_MAX, number)) {
                options.transferSize = number;
                options.transferSizeAsked = true;
            }
        }
    }
    return options;
}

std::string BuildData(uint16_t block, const uint8_t* data, size_t length) {
    std::string packet;
    packet.reserve(4 + length);
    Put16(packet, kData);
    Put16(packet, block);
    packet.append(reinterpret_cast<const char*>(data), length);
    return packet;
}

std::string BuildAck(uint16_t block) {
    std::string packet;
    Put16(packet, kAck);
    Put16(packet, block);
    return packet;
}

std::string BuildError(uint16_t code, const char* message) {
    std::string packet;
    Put16(packet, kError);
    Put16(packet, code);
    PutText(packet, message);
    return packet;
}

// The order is fixed, whatever order the client used. With no flag set the result is the bare
// two-byte opcode, so callers check for a taken option first.
std::string BuildOptionAck(const Options& options, uint64_t transferSize) {
    std::string packet;
    Put16(packet, kOptionAck);
    if (options.blockSizeTaken) {
        PutText(packet, "blksize");
        PutText(packet, std::to_string(options.blockSize));
    }
    if (options.timeoutTaken) {
        PutText(packet, "timeout");
        PutText(packet, std::to_string(options.timeoutSeconds));
    }
    if (options.transferSizeAsked) {
        PutText(packet, "tsize");
        PutText(packet, std::to_string(transferSize));
    }
    return packet;
}

} // namespace tftp
