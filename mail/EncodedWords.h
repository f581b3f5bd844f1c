#pragma once
// Header text with MIME encoded words ("=?charset?B?...?=" and
// "=?charset?Q?...?=") as the UTF-8 a reader sees. Blanks between two
// encoded words vanish; the bytes of neighbouring words in one charset are
// joined before they are converted, so a character split across words
// survives. A word in an unknown charset, or one that is malformed, stays
// as written; text outside words is taken as UTF-8, else ISO-8859-1.
#include <string>
#include <string_view>

class EncodedWords {
public:
    static std::string Decode(std::string_view text);

private:
    struct Word {
        std::string_view charset;
        std::string bytes;
        size_t end = 0;
    };
    // The encoded word that starts at `at`; false when none does.
    static bool ReadWord(std::string_view text, size_t at, Word& word);
    static std::string DecodeB(std::string_view encoded);
    static std::string DecodeQ(std::string_view encoded);
};
