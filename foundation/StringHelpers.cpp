/*
 * Compares, searches, trims, cuts and rewrites byte strings without keeping state between calls.
 * The case-blind searches go through StrStartsWithNoCase, and NoCaseHash folds letters the same
 * way, so that texts which compare equal also hash equal. Functions that take a non-const string
 * reference change the caller's text; the others leave it alone and return their result.
 */
#include "foundation/StringHelpers.h"

#include <charconv>
#include <cstring>

namespace {

int AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

} // namespace

int StrCompareNoCase(const std::string& s, const char* text, size_t n) {
    if (n == 0)
        n = std::strlen(text);
    const char* left = s.c_str();
    for (size_t i = 0; i < n; ++i) {
        const int a = AsciiLower(static_cast<unsigned char>(left[i]));
        const int b = AsciiLower(static_cast<unsigned char>(text[i]));
        // Equal zero bytes end both texts here, so neither is read past its terminator even when n
        // is larger.
        if (a != b || a == 0)
            return a - b;
    }
    return 0;
}

void StrAppendDecimal(std::string& text, long long number) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    // By count: the overload taking two pointers goes the long way of a replace.
    text.append(digits, static_cast<size_t>(end - digits));
}

std::string StrToLower(std::string text) {
    for (char& c : text)
        c = StrLowerAscii(c);
    return text;
}

std::string StrToUpper(std::string text) {
    for (char& c : text)
        c = StrUpperAscii(c);
    return text;
}

bool StrStartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    // Most bytes compared match as they stand; only the others are lowered.
    for (size_t i = 0; i < prefix.size(); ++i)
        if (text[i] != prefix[i] && StrLowerAscii(text[i]) != StrLowerAscii(prefix[i]))
            return false;
    return true;
}

size_t StrFindLoneCr(std::string_view text, size_t from) {
    // The bound on cr + 1 leaves out a CR that ends the text. In "a\r\nb\rc" the CR at 1 is passed
    // over and 4 is the answer.
    for (size_t cr = text.find('\r', from); cr != std::string_view::npos && cr + 1 < text.size();
         cr = text.find('\r', cr + 1)) {
        if (text[cr + 1] != '\n') return cr;
    }
    return std::string_view::npos;
}

size_t StrFindNoCase(std::string_view text, std::string_view part, size_t from) {
    // Compared in place: lower-case copies of both cost an allocation each
    // where the texts are long.
    if (from > text.size()) return std::string::npos;
    // The check above keeps the subtraction from wrapping below zero. An empty part is found at
    // once, at from itself.
    for (size_t at = from; part.size() <= text.size() - at; ++at)
        if (StrStartsWithNoCase(text.substr(at), part)) return at;
    return std::string::npos;
}

size_t NoCaseHash::operator()(std::string_view text) const {
    // FNV-1a over the lower-case bytes.
    size_t hash = 14695981039346656037ull;
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the upper
    // bits of the hash.
    for (char c : text) hash = (hash ^ static_cast<unsigned char>(StrLowerAscii(c))) * 1099511628211ull;
    return hash;
}

bool StrContainsNoCase(std::string_view text, std::string_view part) {
    return StrFindNoCase(text, part) != std::string::npos;
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view StrTrimmed(std::string_view text) {
    while (!text.empty() && IsBlankOrTab(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlankOrTab(text.back())) text.remove_suffix(1);
    return text;
}

std::string& StrTrim(std::string& s) {
    size_t begin = 0;
    while (begin < s.size() && IsBlankOrTab(s[begin]))
        ++begin;
    s.erase(0, begin);
    size_t end = s.size();
    while (end > 0 && IsBlankOrTab(s[end - 1]))
        --end;
    s.erase(end);
    return s;
}

std::string& StrStripQuotes(std::string& s) {
    if (!s.empty() && s.front() == '"')
        s.erase(0, 1);
    // The text is tested for emptiness again because a lone quote was already removed as the
    // leading one.
    if (!s.empty() && s.back() == '"')
        s.pop_back();
    return s;
}

std::string StrLeft(const std::string& s, size_t n, bool trim) {
    // The cut comes before the trim, so the result can be shorter than n: "ab cd" with n = 3 gives
    // "ab" when trimmed.
    std::string left = s.substr(0, n);
    return trim ? StrTrim(left) : left;
}

std::string StrMid(const std::string& s, size_t pos, bool trim) {
    std::string mid = s.substr(pos);
    return trim ? StrTrim(mid) : mid;
}

void StrRemoveEnclosed(std::string& s, char open, char close) {
    for (;;) {
        const size_t begin = s.find(open);
        if (begin == std::string::npos)
            return;
        // Searching from begin + 1 lets the same character serve as both delimiters. Pairs are not
        // nested: "a(b(c)d)e" loses "(b(c)" and becomes "ad)e", where the loop stops for want of
        // an opening one.
        const size_t end = s.find(close, begin + 1);
        if (end == std::string::npos)
            return;
        s.erase(begin, end - begin + 1);
    }
}

bool StrExtractEnclosed(std::string& s, char open, char close) {
    const size_t begin = s.find(open);
    if (begin == std::string::npos)
        return false;
    const size_t end = s.find(close, begin + 1);
    if (end == std::string::npos)
        return false;
    s = s.substr(begin + 1, end - begin - 1);
    return true;
}

namespace {

// Left to right, never searching the text just inserted.
int ReplaceInOnePass(std::string& s, const std::string& search, const std::string& replacement) {
    int count = 0;
    for (size_t pos = s.find(search); pos != std::string::npos; pos = s.find(search, pos)) {
        s.replace(pos, search.size(), replacement);
        // Stepping over the inserted text is what ends the loop when the replacement holds the
        // search text: "a" by "aa" turns "aba" into "aabaa" with a count of 2.
        pos += replacement.size();
        ++count;
    }
    return count;
}

} // namespace

int StrReplaceAll(std::string& s, const std::string& search, const std::string& replacement) {
    // An empty text is found at every position, so the loops below would never run out of matches.
    if (search.empty()) return 0;
    if (replacement.find(search) != std::string::npos) return ReplaceInOnePass(s, search, replacement);
    // A shorter or equally long replacement can't go on for ever; a longer one
    // can build new occurrences with the text around it ("ab" by "bbaa" in "aab").
    const bool grows = replacement.size() > search.size();
    const size_t bound = s.size();
    int count = 0;
    // Searching from the start finds occurrences that a replacement has just formed with the text
    // before it: "aab" with "ab" by "b" becomes "ab" and then "b", a count of 2.
    for (size_t pos = s.find(search); pos != std::string::npos; pos = s.find(search)) {
        // At the bound an occurrence may remain. "aab" with "ab" by "bbaa" goes through "abbaa"
        // and "bbaabaa" to "bbabbaaaa" and stops after 3 replacements, the length of the first
        // text.
        if (grows && static_cast<size_t>(count) >= bound) break;
        s.replace(pos, search.size(), replacement);
        ++count;
    }
    return count;
}

size_t StrSplit(const std::string& s, std::vector<std::string>& list, const std::string& separator, bool trim) {
    if (separator.empty()) {
        if (!s.empty())
            list.push_back(s);
    } else if (!s.empty()) {
        size_t pos = 0;
        for (size_t found; (found = s.find(separator, pos)) != std::string::npos; pos = found + separator.size())
            list.push_back(s.substr(pos, found - pos));
        // After a closing separator pos equals the length, and substr then gives the empty last
        // piece instead of throwing.
        list.push_back(s.substr(pos));
    }
    if (trim) {
        for (auto& item : list)
            StrTrim(item);
    }
    return list.size();
}

bool StrSecretEquals(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    // With different lengths a is compared with itself: the loop stays inside both texts, and
    // diff, already 1, keeps the answer false.
    const std::string& other = a.size() == b.size() ? b : a;
    // Differences are gathered without leaving early, so the number of rounds depends on the
    // length of a and not on its content.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ other[i]);
    return diff == 0;
}

std::string StrPrintable(std::string text) {
    // The cast matters where char is signed: bytes from 0x80 up would count as negative, fall
    // below 0x20 and be blanked.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

std::string StrVisible(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            shown += c;
        } else if (c == '\t' || c == '\r' || c == '\n') {
            shown += c == '\t' ? "\\t" : c == '\r' ? "\\r" : "\\n";
        } else {
            static const char kHex[] = "0123456789abcdef";
            shown += "\\x";
            // The high four bits come first: 0x1B gives 1 and then b, written "\x1b".
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xF];
        }
    }
    return shown;
}
