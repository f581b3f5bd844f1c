#pragma once
// A received DNS message (RFC 1035) as lists of records. The header stays in
// the received buffer: callers read identifier, flags and counts from there.
#include <cstdint>
#include <memory>
#include <vector>

struct DnsRecord {
    char name[256] = {}; // owner name, dotted, without a trailing dot
    char data[256] = {}; // the data as text for A, NS, SOA and MX; else empty
    uint16_t type = 0;
    uint16_t rclass = 0;
    uint32_t ttl = 0;
    uint16_t rdlength = 0;
};

struct DnsMessage {
    std::vector<DnsRecord> questions;
    std::vector<DnsRecord> answers;
    std::vector<DnsRecord> authority;
    std::vector<DnsRecord> additional;
};

// Offsets and values of the 12-byte header.
namespace dns {
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxMessage = 65535;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeNs = 2;
constexpr uint16_t kTypeSoa = 6;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeMx = 15;
constexpr uint16_t kTypeAny = 255;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassAny = 255;

inline uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void Write16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}
inline uint16_t Identifier(const uint8_t* message) { return Read16(message); }
inline uint16_t QuestionCount(const uint8_t* message) { return Read16(message + 4); }
inline uint16_t AnswerCount(const uint8_t* message) { return Read16(message + 6); }
inline bool IsResponse(const uint8_t* message) { return (message[2] & 0x80) != 0; }
inline int Opcode(const uint8_t* message) { return (message[2] >> 3) & 0x0F; }
inline int ResponseCode(const uint8_t* message) { return message[3] & 0x0F; }

// Where a thread reads a datagram: a message's largest size, allocated once
// per thread that reads one (a buffer in the thread's own storage would be
// zeroed for every thread the process starts).
inline uint8_t* ReceiveBuffer() {
    static thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kMaxMessage]);
    return buffer.get();
}
} // namespace dns
