/*
 * Turns mail bytes into UTF-8 by way of code points: SetOf looks the charset name up in the alias
 * table, each byte of a single-byte set becomes one code point, and Append writes that as UTF-8.
 * Text declared as UTF-8 or ASCII goes through LenientUtf8 instead, which copies valid sequences
 * and re-encodes stray bytes. FoldCase reads its input with the same NextUtf8 decoder, so it
 * accepts invalid bytes too.
 */
#include "mail/Charsets.h"

#include "foundation/StringHelpers.h"

#include <algorithm>
#include <array>

namespace {

enum class Set { kUnknown, kUtf8, kLatin1, kLatin9, kWindows1252 };

struct Alias {
    std::string_view name;
    Set set;
};

constexpr Alias kAliases[] = {
    {"UTF-8", Set::kUtf8},          {"UTF8", Set::kUtf8},          {"US-ASCII", Set::kUtf8},
    {"ASCII", Set::kUtf8},          {"ISO-8859-1", Set::kLatin1},  {"ISO8859-1", Set::kLatin1},
    {"ISO_8859-1", Set::kLatin1},   {"LATIN1", Set::kLatin1},      {"ISO-8859-15", Set::kLatin9},
    {"ISO8859-15", Set::kLatin9},   {"ISO_8859-15", Set::kLatin9}, {"LATIN9", Set::kLatin9},
    {"WINDOWS-1252", Set::kWindows1252}, {"CP1252", Set::kWindows1252},
};

// The whole name has to match an alias apart from case; a blank or quote left around it makes the
// set unknown.
Set SetOf(std::string_view name) {
    for (const Alias& alias : kAliases)
        if (StrEqualsNoCase(name, alias.name)) return alias.set;
    return Set::kUnknown;
}

// Windows-1252 0x80-0x9F; the five unassigned bytes stay C1 controls.
constexpr std::array<char32_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// ISO-8859-15 departs from ISO-8859-1 at these eight bytes; any other byte is its own code point,
// so 0xE4 stays U+00E4.
char32_t Latin9(unsigned char byte) {
    switch (byte) {
    case 0xA4: return 0x20AC;
    case 0xA6: return 0x0160;
    case 0xA8: return 0x0161;
    case 0xB4: return 0x017D;
    case 0xB8: return 0x017E;
    case 0xBC: return 0x0152;
    case 0xBD: return 0x0153;
    case 0xBE: return 0x0178;
    default: return byte;
    }
}

// The lead byte tells the length and each later byte carries six bits: U+20AC goes out as E2 82
// AC. Surrogates are not checked here.
void Append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The code point of the UTF-8 sequence at `at` and its length; length 0 when
// the bytes there are no valid, shortest-form sequence.
size_t NextUtf8(std::string_view text, size_t at, char32_t& c) {
    // Needs `at` below the size of the text. When the result is 0, `c` may hold a half-built value
    // that callers must not use.
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    size_t length;
    // The smallest code point that needs this length: C0 AF would give 0x2F, below 0x80, and is
    // refused as an overlong form.
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, c = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its absent bytes are read.
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        c = (c << 6) | (next & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
}

char32_t FoldedLetter(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    // 0xD7 is the multiplication sign, which has no lower case.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    // Setting the low bit moves an even code point to the odd one behind it: 0x100 and 0x101 both
    // give 0x101.
    if (c >= 0x100 && c <= 0x137) return c | 1;
    // Here the pairs begin at odd code points: 0x139 becomes 0x13A, and 0x13A stays.
    if (c >= 0x139 && c <= 0x148) return (c & 1) ? c + 1 : c;
    if (c >= 0x14A && c <= 0x177) return c | 1;
    // Its small letter lies outside this block, at the end of Latin-1.
    if (c == 0x178) return 0xFF;
    if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c + 1 : c;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    return c;
}

} // namespace

bool Charsets::IsKnown(std::string_view name) { return SetOf(name) != Set::kUnknown; }

bool Charsets::ToUtf8(std::string_view bytes, std::string_view name, std::string& out) {
    const Set set = SetOf(name);
    if (set == Set::kUnknown) return false;
    if (set == Set::kUtf8) {
        out = LenientUtf8(bytes);
        return true;
    }
    // The result is built apart from `out`, so `bytes` may be a view into `out`.
    std::string text;
    text.reserve(bytes.size());
    for (char ch : bytes) {
        const auto byte = static_cast<unsigned char>(ch);
        char32_t c = byte;
        if (set == Set::kLatin9) c = Latin9(byte);
        if (set == Set::kWindows1252 && byte >= 0x80 && byte < 0xA0) c = kWindows1252High[byte - 0x80];
        Append(text, c);
    }
    out = std::move(text);
    return true;
}

std::string Charsets::LenientUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        char32_t c;
        const size_t length = NextUtf8(bytes, at, c);
        if (length == 0) {
            // Only one byte is consumed, so decoding resumes at the very next: E4 62 gives U+00E4
            // and then "b".
            Append(text, static_cast<unsigned char>(bytes[at++]));
        } else {
            text.append(bytes.substr(at, length));
            at += length;
        }
    }
    return text;
}

std::string Charsets::FoldCase(std::string_view utf8) {
    std::string folded;
    FoldCase(utf8, folded);
    return folded;
}

void Charsets::FoldCase(std::string_view utf8, std::string& folded) {
    // Cleared before the input is read, so `utf8` must not be a view into `folded`.
    folded.clear();
    folded.reserve(utf8.size());
    for (size_t at = 0; at < utf8.size();) {
        char32_t c;
        size_t length = NextUtf8(utf8, at, c);
        if (length == 0) c = static_cast<unsigned char>(utf8[at]), length = 1;
        at += length;
        // The capital form has three bytes and its fold two, so offsets in folded text need not
        // match the source.
        if (c == 0xDF || c == 0x1E9E) {
            folded += "ss";
            continue;
        }
        Append(folded, FoldedLetter(c));
    }
}
