/*
 * Builds a search as a tree of nodes in one vector and tests messages against it. Nodes name their
 * operands by index, so growing the vector breaks no link. Dates, sizes and search texts are
 * converted once, when a key is added; matching then walks down from the root and asks the
 * ImapSearchMessage for facts, header values or body lines as the keys need them. The charset must
 * be set before the text keys, because Key converts with the one in force at that moment.
 */
#include "mailbox/ImapSearch.h"

#include "foundation/StringHelpers.h"
#include "mail/Charsets.h"
#include "mail/EncodedWords.h"
#include "mailbox/ImapSearchMessage.h"

#include <cctype>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};

// Days since 1970-01-01 of a civil date.
int64_t DayNumber(int64_t year, int64_t month, int64_t day) {
    // January and February count as the last months of the year before, so a leap day falls at the
    // end of the shifted year. 1-Feb-1994 becomes year 1993 with day of year 337, and the result
    // is 8797; 1-Jan-1970 gives 0.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Skips to the next digit and leaves `at` behind the run of digits. Digits after the ninth are
// passed over but not counted in, so the value stays below 1,000,000,000 and can't overflow.
bool ReadNumber(const std::string& text, size_t& at, int64_t& value) {
    while (at < text.size() && !std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at >= text.size()) return false;
    value = 0;
    size_t digits = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at)
        if (++digits <= 9) value = value * 10 + (text[at] - '0');
    return true;
}

// Indexed by Code, whose values start at 2; the two empty names fill the places before it. A new
// code needs its name at the same position.
const char* const kCodeNames[] = {"",     "",     "BEFORE", "ON",      "SINCE", "SENTBEFORE", "SENTON",
                                  "SENTSINCE", "BCC", "BODY", "CC", "FROM", "SUBJECT", "TEXT", "TO",
                                  "LARGER", "SMALLER", "HEADER"};

// The header fields of the text keys BCC to TO, in code order (BODY and TEXT
// search more than one field).
const std::string kFieldNames[] = {"BCC", "BODY", "CC", "FROM", "SUBJECT", "TEXT", "TO"};

// A longer line's folded text is not kept for the next one.
constexpr size_t kKeptFoldBuffer = 64 * 1024;

bool IsAscii(std::string_view text) {
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    size_t at = 0;
    for (; at + sizeof(uint64_t) <= text.size(); at += sizeof(uint64_t)) {
        uint64_t word;
        // Copied rather than read through a cast pointer, since the text may start at any address.
        // The mask tests the top bit of eight bytes at once, so byte order doesn't matter.
        std::memcpy(&word, text.data() + at, sizeof word);
        if (word & kHighBits) return false;
    }
    for (; at < text.size(); ++at)
        if (static_cast<unsigned char>(text[at]) & 0x80) return false;
    return true;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether ASCII `text` holds `folded` (ASCII, lower case) in any case.
bool ContainsAsciiFolded(std::string_view text, std::string_view folded) {
    // Also keeps the subtraction below from wrapping. `folded` must not be empty, as front() is
    // read next; ContainsFolded answers that case before calling.
    if (folded.size() > text.size()) return false;
    const char first = folded.front();
    const size_t last = text.size() - folded.size();
    for (size_t at = 0; at <= last; ++at) {
        if (LowerAscii(text[at]) != first) continue;
        size_t i = 1;
        while (i < folded.size() && LowerAscii(text[at + i]) == folded[i]) ++i;
        if (i == folded.size()) return true;
    }
    return false;
}

} // namespace

bool ImapSearch::ParseDay(const std::string& text, int64_t& day) {
    size_t at = 0;
    int64_t dayOfMonth = 0, year = 0;
    if (!ReadNumber(text, at, dayOfMonth)) return false;
    int64_t month = 0;
    // The first letter after the day must begin a month name, else the text is refused. In
    // "1-Feb-1994" the loop stops just behind the F, and ReadNumber skips "eb-" to reach 1994.
    for (; at + 3 <= text.size() && month == 0; ++at) {
        if (!std::isalpha(static_cast<unsigned char>(text[at]))) continue;
        for (int m = 0; m < 12; ++m)
            if (StrStartsWithNoCase(std::string_view(text).substr(at), kMonths[m])) month = m + 1;
        if (month == 0) return false;
    }
    if (month == 0 || !ReadNumber(text, at, year)) return false;
    // Two-digit years: 49 becomes 2049, 50 becomes 1950.
    if (year < 100) year += year < 50 ? 2000 : 1900;
    day = DayNumber(year, month, dayOfMonth);
    return true;
}

bool ImapSearch::ContainsFolded(std::string_view text, const std::string& folded) {
    if (folded.empty()) return true;
    // ASCII folds to ASCII alone: such a text can hold only an ASCII search
    // text, and is compared in place. Other text is folded into a buffer
    // each thread keeps.
    if (IsAscii(text)) return IsAscii(folded) && ContainsAsciiFolded(text, folded);
    thread_local std::string buffer;
    Charsets::FoldCase(text, buffer);
    const bool found = buffer.find(folded) != std::string::npos;
    // Swapping with an empty string gives the memory back, which clear() need not do.
    if (buffer.capacity() > kKeptFoldBuffer) std::string().swap(buffer);
    return found;
}

void ImapSearch::SetCharset(const std::string& name) {
    charset_ = name;
    charsetKnown_ = Charsets::IsKnown(name);
}

// The newest node becomes the root. Operands must exist before the node that joins them, so after
// the last combination the root is the top of the tree, unless SetRoot picks another.
size_t ImapSearch::Add(Node node) {
    nodes_.push_back(std::move(node));
    root_ = nodes_.size() - 1;
    return root_;
}

size_t ImapSearch::All() { return Add(Node(Kind::kAll)); }

size_t ImapSearch::FlagMask(uint64_t mask) {
    Node node{mask & 0x8000 ? Kind::kNoFlag : Kind::kAnyFlag};
    // With bit 15 set, the flags meant are the zero bits: 0xFFFE becomes "none of 0x0001". Bit 15
    // itself drops out of the complement.
    node.number = mask & 0x8000 ? ~mask & 0xFFFF : mask;
    return Add(std::move(node));
}

size_t ImapSearch::Keyword(uint64_t bit, bool unset) {
    Node node{unset ? Kind::kNoFlag : Kind::kAnyFlag};
    node.number = bit;
    return Add(std::move(node));
}

size_t ImapSearch::Key(int code, const std::string& value, const std::string& second) {
    Node node{Kind::kText};
    node.code = code;
    if (code >= kBefore && code <= kSentSince) {
        node.kind = Kind::kDate;
        node.text = value;
        // A date that can't be read matches nothing.
        if (!ParseDay(value, node.day)) node.kind = Kind::kAnyFlag;
    } else if (code == kLarger || code == kSmaller) {
        node.kind = Kind::kSize;
        node.number = std::strtoull(value.c_str(), nullptr, 10);
    } else if (code == kHeader) {
        node.kind = Kind::kHeader;
        node.field = value;
        node.text = second;
    } else {
        node.text = value;
    }
    if (node.kind == Kind::kText || node.kind == Kind::kHeader) {
        // Folded once here, so matching needs to fold only the message's side. `text` keeps the
        // form given, for Describe.
        std::string utf8 = node.text;
        Charsets::ToUtf8(node.text, charset_, utf8);
        node.folded = Charsets::FoldCase(utf8);
    }
    return Add(std::move(node));
}

size_t ImapSearch::Set(std::vector<bool> named) {
    Node node{Kind::kSet};
    node.named = std::move(named);
    return Add(std::move(node));
}

size_t ImapSearch::Not(size_t operand) {
    Node node{Kind::kNot};
    node.first = operand;
    return Add(std::move(node));
}

size_t ImapSearch::Or(size_t first, size_t second) {
    Node node{Kind::kOr};
    node.first = first;
    node.second = second;
    return Add(std::move(node));
}

size_t ImapSearch::And(size_t first, size_t second) {
    Node node{Kind::kAnd};
    node.first = first;
    node.second = second;
    return Add(std::move(node));
}

bool ImapSearch::Matches(size_t index, ImapSearchMessage& message) const {
    // A search without keys has root 0 and no nodes, and so matches each message.
    if (index >= nodes_.size()) return true;
    const Node& node = nodes_[index];
    const auto flags = static_cast<uint64_t>(message.Entry().Flags);
    switch (node.kind) {
    case Kind::kAll: return true;
    case Kind::kAnyFlag: return (flags & node.number) != 0;
    case Kind::kNoFlag: return (flags & node.number) == 0;
    case Kind::kDate: return MatchesDate(node, message);
    case Kind::kSize: return node.code == kLarger ? message.Size() > node.number : message.Size() < node.number;
    case Kind::kText:
    case Kind::kHeader: return MatchesText(node, message);
    case Kind::kSet: {
        // Sequence numbers start at 1, the vector at 0. A message beyond its end is not named.
        const uint64_t i = message.SequenceNumber() - 1;
        return i < node.named.size() && node.named[i];
    }
    case Kind::kNot: return !Matches(node.first, message);
    // The left side is tried first, and the right only if it is still undecided; a cheap key on
    // the left can thus spare reading the file.
    case Kind::kOr: return Matches(node.first, message) || Matches(node.second, message);
    case Kind::kAnd: return Matches(node.first, message) && Matches(node.second, message);
    }
    return false;
}

// BEFORE, ON and SINCE go by the internal date (as INTERNALDATE shows it,
// in UTC); the SENT keys by the day written in the Date: field.
bool ImapSearch::MatchesDate(const Node& node, ImapSearchMessage& message) const {
    int64_t day = 0;
    // Relies on the order of Code: BEFORE, ON and SINCE come before the SENT keys.
    if (node.code <= kSince) {
        const std::time_t when = static_cast<std::time_t>(message.Entry().ImapDate);
        std::tm utc{};
        gmtime_r(&when, &utc);
        day = DayNumber(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
    } else {
        const ImapHeaderCache::Values& dates = message.FieldValues("Date");
        // Without a readable Date field no SENT key matches, whichever way it compares; NOT around
        // it does.
        if (dates.empty() || !ParseDay(dates.front(), day)) return false;
    }
    // Whole days are compared: for 1-Feb-1994 (8797), SINCE takes in that day and BEFORE ends with
    // 8796.
    switch (node.code) {
    case kBefore:
    case kSentBefore: return day < node.day;
    case kOn:
    case kSentOn: return day == node.day;
    default: return day >= node.day;
    }
}

bool ImapSearch::MatchesText(const Node& node, ImapSearchMessage& message) const {
    if (node.code == kBody) return message.Contains(node.folded, false);
    if (node.code == kText) return message.Contains(node.folded, true);
    // BODY and TEXT have returned above, so the table gives a real field name here: FROM is 11 - 8
    // = 3. One matching value among repeated fields is enough.
    const std::string& field = node.kind == Kind::kText ? kFieldNames[node.code - kBcc] : node.field;
    for (const std::string& value : message.FieldValues(field))
        if (ContainsFolded(EncodedWords::Decode(value), node.folded)) return true;
    return false;
}

// Set members are shown as sequence numbers: named = {true, false, true} gives "SET{ 1 3 }". Flag
// masks are in decimal.
std::string ImapSearch::Describe(size_t index) const {
    const Node& node = nodes_[index];
    switch (node.kind) {
    case Kind::kAll: return "ALL";
    case Kind::kAnyFlag: return "ANY(" + std::to_string(node.number) + ")";
    case Kind::kNoFlag: return "NONE(" + std::to_string(node.number) + ")";
    case Kind::kSize: return std::string(kCodeNames[node.code]) + "[" + std::to_string(node.number) + "]";
    case Kind::kHeader: return "HEADER[" + node.field + "][" + node.text + "]";
    case Kind::kDate:
    case Kind::kText: return std::string(kCodeNames[node.code]) + "[" + node.text + "]";
    case Kind::kSet: {
        std::string text = "SET{";
        for (size_t i = 0; i < node.named.size(); ++i)
            if (node.named[i]) text += " " + std::to_string(i + 1);
        return text + " }";
    }
    case Kind::kNot: return "NOT " + Describe(node.first);
    case Kind::kOr: return "OR(" + Describe(node.first) + "," + Describe(node.second) + ")";
    case Kind::kAnd: return "(" + Describe(node.first) + " " + Describe(node.second) + ")";
    }
    return "";
}
