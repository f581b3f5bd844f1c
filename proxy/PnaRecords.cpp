/*
 * Builds and reads the protocol's records as raw bytes in strings, high byte first.
 * PnaOptions::Take uses up what it reads, so a caller appends new bytes to `pending` and calls it
 * again while the status is kReading. PnaOpeningMessage::Find changes nothing and walks from the
 * start at each call, so it needs the whole message gathered so far.
 */
#include "proxy/PnaRecords.h"

#include <cstring>

namespace {

// Indexed by the status code, so the order must follow pna::Status from kSuccess to kBadOpcode.
const char* const kStatusTexts[] = {
    "Success",
    "No Connect, could not connect to RealAudio Server",
    "Bad Info, Bad information was passed in the Proxy dialog",
    "Bad Version, the RealAudio Proxy Protocol version number does not match",
    "Bad Opcode, a message with an invalid opcode was received",
};

constexpr uint8_t kStatusType = 6;
constexpr size_t kListStart = 5;
constexpr uint16_t kSecondChannelRecord = 7;

// The caller makes sure that offset + 1 lies within `bytes`. The casts to uint8_t keep bytes from
// 0x80 up from being sign-extended into the high byte.
uint16_t Read16(const std::string& bytes, size_t offset) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) << 8 | static_cast<uint8_t>(bytes[offset + 1]));
}

} // namespace

namespace pna {

std::string VersionRecord() { return std::string("\x00\x02\x01", 3) + static_cast<char>(kVersion); }

std::string StatusRecord(int32_t code) {
    const char* text = code >= 0 && code <= kBadOpcode ? kStatusTexts[code] : kStatusTexts[kBadOpcode];
    // The length counts the type and code bytes too: "Success" gives 7 + 2 = 9, so the record
    // begins 00 09 06 00.
    const size_t length = std::strlen(text) + 2;
    std::string record;
    record += static_cast<char>(length >> 8);
    record += static_cast<char>(length & 0xFF);
    record += static_cast<char>(kStatusType);
    record += static_cast<char>(code);
    return record + text;
}

uint16_t ReadPort(const std::string& bytes, size_t offset) { return Read16(bytes, offset); }

void WritePort(std::string& bytes, size_t offset, uint16_t port) {
    bytes[offset] = static_cast<char>(port >> 8);
    bytes[offset + 1] = static_cast<char>(port & 0xFF);
}

} // namespace pna

void PnaOptions::Take(std::string& pending) {
    size_t used = 0;
    while (status == pna::kReading && pending.size() - used >= 2) {
        const size_t length = Read16(pending, used);
        // The two length bytes count towards the bound: 65534 still fits, 65535 does not.
        if (length + 2 > pna::kMaxPending) {
            status = pna::kBadInfo;
            break;
        }
        if (pending.size() - used < length + 2) break;
        // An empty record has no type byte, and length - 1 would wrap around.
        if (length == 0)
            status = pna::kBadOpcode;
        else
            TakeRecord(static_cast<uint8_t>(pending[used + 2]), pending.data() + used + 3, length - 1);
        used += length + 2;
    }
    pending.erase(0, used);
}

void PnaOptions::TakeRecord(uint8_t type, const char* value, size_t length) {
    // Each fixed-size value must be there in full.
    const size_t needed[] = {0, 1, 0, 2, 2, 1};
    // Tested first because `needed` has entries for types 0 to 5 only.
    if (type > 5) {
        status = pna::kBadOpcode;
        return;
    }
    if (length < needed[type]) {
        status = pna::kBadInfo;
        return;
    }
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(value[i]); };
    switch (type) {
    case 0: status = pna::kSuccess; break;
    case 1:
        // A matching version leaves the status at kReading, so Take goes on to the next record.
        if (byte(0) != pna::kVersion) status = pna::kBadVersion;
        break;
    // The name ends at its first zero byte, or with the record when it has none.
    case 2: host.assign(value, strnlen(value, length)); break;
    case 3: port = static_cast<uint16_t>(byte(0) << 8 | byte(1)); break;
    case 4: portOffset = static_cast<int16_t>(byte(0) << 8 | byte(1)); break;
    default: tcpOnly = byte(0) != 0; break;
    }
}

PnaOpeningMessage PnaOpeningMessage::Find(const std::string& bytes) {
    PnaOpeningMessage found;
    size_t position = kListStart;
    for (;;) {
        if (position + 4 > pna::kMaxPending) {
            found.walk = Walk::TooLong;
            return found;
        }
        if (position + 4 > bytes.size()) return found;
        const uint16_t type = Read16(bytes, position);
        const size_t end = position + 4 + Read16(bytes, position + 2);
        if (end > pna::kMaxPending) {
            found.walk = Walk::TooLong;
            return found;
        }
        if (end > bytes.size()) return found;
        // Six bytes are the record's header and a two-byte port, so ReadPort can read at the
        // offset kept. A record 00 07 00 02 with its port at byte 5 gives offset 9 and ends at 11.
        if (type == kSecondChannelRecord && end - position >= 6 && found.secondChannel == std::string::npos)
            found.secondChannel = position + 4;
        if (type == 0) {
            found.walk = Walk::Complete;
            found.length = end;
            return found;
        }
        position = end;
    }
}
