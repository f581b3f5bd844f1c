/*
 * Looks command words up by a linear search of a small table and reads signed decimal arguments
 * without failing: an unknown word gives kUnknown, and text without a number gives 0.
 */
#include "mailbox/PopCommandTable.h"

#include "foundation/StringHelpers.h"

#include <cstdint>
#include <limits>

namespace {

struct Entry {
    const char* word;
    PopCommandTable::Command number;
};

constexpr Entry kCommands[] = {
    {"USER", PopCommandTable::kUser}, {"PASS", PopCommandTable::kPass}, {"APOP", PopCommandTable::kApop},
    {"QUIT", PopCommandTable::kQuit}, {"STAT", PopCommandTable::kStat}, {"LIST", PopCommandTable::kList},
    {"RETR", PopCommandTable::kRetr}, {"DELE", PopCommandTable::kDele}, {"NOOP", PopCommandTable::kNoop},
    {"RSET", PopCommandTable::kRset}, {"TOP", PopCommandTable::kTop},   {"UIDL", PopCommandTable::kUidl},
    {"AUTH", PopCommandTable::kAuth}, {"CAPA", PopCommandTable::kCapa}, {"STLS", PopCommandTable::kStls},
};

} // namespace

PopCommandTable::Command PopCommandTable::Find(const std::string& word) {
    for (const Entry& entry : kCommands) {
        const std::string text = entry.word;
        // The lengths must agree as well, or "TOPX" would match "TOP" on its first three letters.
        if (word.size() == text.size() && StrCompareNoCase(word, entry.word, text.size()) == 0) return entry.number;
    }
    return kUnknown;
}

int64_t PopCommandTable::ReadNumber(const std::string& text) {
    size_t pos = text.find_first_not_of(' ');
    if (pos == std::string::npos) return 0;
    bool negative = false;
    if (text[pos] == '+' || text[pos] == '-') negative = text[pos++] == '-';
    // One above the largest 32-bit value, so a clamped number still lies outside the range.
    // "99999999999" stops growing at 9999999999 and becomes 2147483648; the remaining digits are
    // passed over, so the value can't overflow.
    constexpr int64_t kLimit = std::numeric_limits<int32_t>::max() + int64_t{1};
    int64_t value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        if (value <= kLimit) value = value * 10 + (text[pos] - '0');
    if (value > kLimit) value = kLimit;
    return negative ? -value : value;
}
