#pragma once
// Common base of the DNS server and its client job: the message codec. It
// reads received messages into records and writes names the way every
// message this program sends carries them (no compression).
#include "server/CServerFunktion.h"
#include "services/DnsMessage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CDnsBaseFunktion : public CServerFunktion {
public:
    // What DecodeName answers for a name that can't be read.
    static constexpr size_t kBadName = static_cast<size_t>(-1);

    // Appends the records of the message to the four lists. Parsing stops at
    // the first question or record that does not lie whole inside the
    // message; false then (what was read so far stays in the lists).
    static bool ParseMessage(const uint8_t* buffer, size_t length, DnsMessage& message);
    // Appends the dotted name at `position` to `out` (a 256-byte field) and
    // answers the position after it: after the first compression pointer, or
    // after the terminating zero. kBadName for a name past the message's end,
    // one longer than 255 bytes, or a pointer that does not point back before
    // itself (which is what keeps pointers from looping).
    static size_t DecodeName(const uint8_t* message, size_t length, size_t position, char* out);

    // The name as length-prefixed labels ended by a zero byte; a trailing dot
    // gives no empty label. False for a label over 63 bytes, an empty label
    // inside the name, or more than 255 bytes in all.
    static bool EncodeName(const std::string& name, std::vector<uint8_t>& out);
    // Over TCP each message comes after its length (two bytes, network order).
    // The most a stream's unread bytes need to hold: one largest message.
    static constexpr size_t kMaxStreamInput = 2 + dns::kMaxMessage;
    // Moves the first whole message of `input` into `message`, without its
    // length; false while the message has not all arrived.
    static bool TakeStreamMessage(std::vector<uint8_t>& input, std::vector<uint8_t>& message);
    // The message with its length before it, into `out`.
    static void FrameStreamMessage(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

    // "d.c.b.a.in-addr.arpa" for a dotted address, with the suffix given.
    static bool ReverseName(const std::string& address, const char* suffix, std::string& name);

private:
    static bool ParseRecords(const uint8_t* buffer, size_t length, size_t& position, uint16_t count,
                             std::vector<DnsRecord>& list);
    static void DecodeData(const uint8_t* buffer, size_t length, size_t dataStart, DnsRecord& record);
};
