/*
 * Turns DNS messages from wire bytes into records and back, for UDP datagrams and for
 * length-prefixed streams. ParseMessage walks the four sections in order, passing one position
 * along, because each section starts where the previous one ended. Names go through DecodeName,
 * which needs the whole message since a compressed name may point to earlier bytes. DecodeData
 * turns the data of a few record types into text. Nothing is kept between calls; results go to the
 * caller's buffers and lists.
 */
#include "services/CDnsBaseFunktion.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kMaxNameText = 255;
constexpr uint8_t kPointerMark = 0xC0;
constexpr size_t kRecordFixed = 10; // type, class, ttl, rdlength
constexpr size_t kQuestionFixed = 4;

} // namespace

// Appends to the text already in `out`, which must be zero-terminated and have room for 256 bytes.
// Returns the position behind the name as it stands in the record, or kBadName when the name runs
// past the message, points forwards or grows too long; `out` may then hold a partial name.
size_t CDnsBaseFunktion::DecodeName(const uint8_t* message, size_t length, size_t position, char* out) {
    size_t used = std::strlen(out);
    size_t after = kBadName;
    while (position < length) {
        const uint8_t label = message[position];
        if (label == 0) return after == kBadName ? position + 1 : after;
        if (label >= kPointerMark) {
            if (position + 1 >= length) return kBadName;
            // The low six bits and the next byte form the offset: C0 0C gives 0 * 256 + 12 = 12.
            const size_t target = static_cast<size_t>(label & 0x3F) * 256 + message[position + 1];
            // Only backwards: every jump then lands before the last one, so
            // decoding always ends.
            if (target >= position) return kBadName;
            // Only the first pointer sets this: the record goes on behind its two bytes, however
            // many jumps follow.
            if (after == kBadName) after = position + 2;
            position = target;
            continue;
        }
        if (position + 1 + label > length) return kBadName;
        const size_t needed = label + (used ? 1 : 0);
        // This limit also ends a pointer that leads back to labels already read, since each round
        // adds text until 255 is passed.
        if (used + needed > kMaxNameText) return kBadName;
        if (used) out[used++] = '.';
        std::memcpy(out + used, message + position + 1, label);
        used += label;
        out[used] = '\0';
        position += 1 + label;
    }
    return kBadName;
}

// A failed decode clears the text, so no half name is left in the record. Types without a case
// keep their data text as it was.
void CDnsBaseFunktion::DecodeData(const uint8_t* buffer, size_t length, size_t dataStart, DnsRecord& record) {
    switch (record.type) {
    case dns::kTypeA:
        if (record.rclass == dns::kClassIn && record.rdlength == 4) {
            const uint8_t* p = buffer + dataStart;
            std::snprintf(record.data, sizeof record.data, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
        }
        break;
    case dns::kTypeNs:
    case dns::kTypeSoa:
        // For an SOA record this yields just the first name in its data, the primary server.
        if (record.rclass == dns::kClassIn && record.rdlength > 0 &&
            DecodeName(buffer, length, dataStart, record.data) == kBadName)
            record.data[0] = '\0';
        break;
    case dns::kTypeMx:
        // The name follows a two-byte preference, hence the offset of 2 and the need for more than
        // 2 bytes.
        if ((record.rclass == dns::kClassIn || record.rclass == dns::kClassAny) && record.rdlength > 2 &&
            DecodeName(buffer, length, dataStart + 2, record.data) == kBadName)
            record.data[0] = '\0';
        break;
    default:
        break;
    }
}

bool CDnsBaseFunktion::ParseRecords(const uint8_t* buffer, size_t length, size_t& position, uint16_t count,
                                    std::vector<DnsRecord>& list) {
    // A message that ends exactly between records stops the loop and still counts as parsed, even
    // if `count` promised more. A record cut in the middle returns false, with the earlier ones
    // left in `list`.
    for (uint16_t i = 0; i < count && position < length; ++i) {
        DnsRecord record;
        const size_t afterName = DecodeName(buffer, length, position, record.name);
        if (afterName == kBadName || afterName + kRecordFixed > length) return false;
        const uint8_t* fixed = buffer + afterName;
        record.type = dns::Read16(fixed);
        record.rclass = dns::Read16(fixed + 2);
        record.ttl = (static_cast<uint32_t>(dns::Read16(fixed + 4)) << 16) | dns::Read16(fixed + 6);
        record.rdlength = dns::Read16(fixed + 8);
        const size_t dataStart = afterName + kRecordFixed;
        // Must come before DecodeData, which reads the four bytes of an A record with no length
        // check of its own.
        if (dataStart + record.rdlength > length) return false;
        DecodeData(buffer, length, dataStart, record);
        list.push_back(record);
        // Steps by rdlength, not by what was decoded, so records of unknown types are skipped
        // correctly.
        position = dataStart + record.rdlength;
    }
    return true;
}

bool CDnsBaseFunktion::ParseMessage(const uint8_t* buffer, size_t length, DnsMessage& message) {
    if (length < dns::kHeaderSize) return false;
    const uint16_t questions = dns::QuestionCount(buffer);
    size_t position = dns::kHeaderSize;
    for (uint16_t i = 0; i < questions && position < length; ++i) {
        DnsRecord record;
        const size_t afterName = DecodeName(buffer, length, position, record.name);
        if (afterName == kBadName || afterName + kQuestionFixed > length) return false;
        record.type = dns::Read16(buffer + afterName);
        record.rclass = dns::Read16(buffer + afterName + 2);
        message.questions.push_back(record);
        position = afterName + kQuestionFixed;
    }
    return ParseRecords(buffer, length, position, dns::AnswerCount(buffer), message.answers) &&
           ParseRecords(buffer, length, position, dns::Read16(buffer + 8), message.authority) &&
           ParseRecords(buffer, length, position, dns::Read16(buffer + 10), message.additional);
}

// "a.bc" becomes 1 'a' 2 'b' 'c' 0. An empty name gives the lone zero of the root, and one
// trailing dot is accepted, but "a..b" fails on its empty label. On false, `out` may already hold
// some labels.
bool CDnsBaseFunktion::EncodeName(const std::string& name, std::vector<uint8_t>& out) {
    size_t start = 0;
    size_t written = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        const size_t label = dot - start;
        if (label == 0 || label > 63) return false;
        written += 1 + label;
        if (written > kMaxNameText) return false;
        out.push_back(static_cast<uint8_t>(label));
        out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                   name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return true;
}

// Returns false and leaves `input` untouched until a whole message is there. With 00 03 and five
// more bytes, three go to `message` and two stay for the next call.
bool CDnsBaseFunktion::TakeStreamMessage(std::vector<uint8_t>& input, std::vector<uint8_t>& message) {
    if (input.size() < 2) return false;
    const size_t length = dns::Read16(input.data());
    if (input.size() < 2 + length) return false;
    const auto start = input.begin() + 2;
    const auto end = start + static_cast<std::ptrdiff_t>(length);
    message.assign(start, end);
    // Erasing invalidates `start` and `end`, so the copy has to come first.
    input.erase(input.begin(), end);
    return true;
}

// Replaces what `out` held. The length must fit the 16-bit prefix.
void CDnsBaseFunktion::FrameStreamMessage(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
    out.resize(2);
    dns::Write16(out.data(), static_cast<uint16_t>(length));
    out.insert(out.end(), data, data + length);
}

bool CDnsBaseFunktion::ReverseName(const std::string& address, const char* suffix, std::string& name) {
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    const uint32_t host = ntohl(parsed.s_addr);
    char text[64];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", host & 0xFF, (host >> 8) & 0xFF, (host >> 16) & 0xFF,
                  host >> 24);
    name = std::string(text) + suffix;
    return true;
}
