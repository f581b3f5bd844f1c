#pragma once
// The character sets mail text arrives in, turned into UTF-8, and the
// case-blind form of UTF-8 text that searches compare. Known sets: UTF-8,
// US-ASCII, ISO-8859-1, ISO-8859-15 and Windows-1252 (names in any case,
// with their common aliases).
#include <string>
#include <string_view>

class Charsets {
public:
    static bool IsKnown(std::string_view name);
    // The bytes in charset `name` as UTF-8; false (and `out` untouched) for an
    // unknown set. Bytes that are not valid UTF-8 where UTF-8 or ASCII is
    // declared are taken as ISO-8859-1, as much mail written without a
    // declaration is.
    static bool ToUtf8(std::string_view bytes, std::string_view name, std::string& out);
    // Raw header or body bytes: UTF-8 where valid, ISO-8859-1 elsewhere.
    static std::string LenientUtf8(std::string_view bytes);
    // Lower case of the letters of ASCII, Latin-1, Latin Extended-A, Greek
    // and Cyrillic, with sharp s as "ss", so that "GRÜSSE" finds "Grüße".
    static std::string FoldCase(std::string_view utf8);
    // The same into `folded`, whose memory a caller may use again.
    static void FoldCase(std::string_view utf8, std::string& folded);
};
