#pragma once
// The records of the PNA proxy protocol. Player and proxy first exchange
// options, each an unsigned 16-bit length n in network order and n bytes:
// a type byte and its value. The player's opening message then carries,
// from byte 5 on, a list of records (16-bit type, 16-bit length, the bytes)
// that a record of type 0 ends.
#include <cstddef>
#include <cstdint>
#include <string>

namespace pna {

enum Status : int32_t {
    kReading = -1,
    kSuccess = 0,
    kNoConnect = 1,
    kBadInfo = 2,
    kBadVersion = 3,
    kBadOpcode = 4,
};

// The only protocol version spoken.
constexpr uint8_t kVersion = 1;
// Most bytes held for a record, the options or the opening message.
constexpr size_t kMaxPending = 65536;

// The version record the proxy answers first: 00 02 01 01.
std::string VersionRecord();
// A status record: the code and its text.
std::string StatusRecord(int32_t code);

uint16_t ReadPort(const std::string& bytes, size_t offset);
void WritePort(std::string& bytes, size_t offset, uint16_t port);

} // namespace pna

// The options a player names before its opening message.
struct PnaOptions {
    std::string host;
    uint16_t port = 0;
    bool tcpOnly = false;
    int16_t portOffset = 0;
    // kReading until the end record or an error.
    int32_t status = pna::kReading;

    // Takes the complete records at the front of `pending` while the status
    // is kReading, erasing them; a record not yet whole stays. A record that
    // could never fit the bound sets kBadInfo.
    void Take(std::string& pending);

private:
    void TakeRecord(uint8_t type, const char* value, size_t length);
};

// Where the player's opening message stands.
struct PnaOpeningMessage {
    enum class Walk {
        Incomplete, // the end record has not arrived yet
        Complete,
        TooLong,    // a record reaches beyond what may be held
    };
    Walk walk = Walk::Incomplete;
    // With Complete: the message's length, its end record included.
    size_t length = 0;
    // The offset of the first type-7 record's value (the player's port of the
    // second channel), or npos.
    size_t secondChannel = std::string::npos;

    static PnaOpeningMessage Find(const std::string& bytes);
};
