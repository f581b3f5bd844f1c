/*
 * Decode goes from one "=?" to the next and lets ReadWord judge each. An accepted word goes as raw
 * bytes into PendingText; a refused one stays in the plain stretch that begins at plainStart.
 * PendingText converts when the charset changes, plain text follows or the header ends, which
 * keeps the output in input order.
 */
#include "mail/EncodedWords.h"

#include "foundation/Base64.h"
#include "foundation/StringHelpers.h"
#include "mail/Charsets.h"

#include <algorithm>
#include <cstdint>

namespace {


bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool AllBlank(std::string_view text) { return std::all_of(text.begin(), text.end(), IsBlank); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decoded words waiting to be converted: the bytes of neighbouring words in
// one charset, so that a character split across two words comes out whole.
class PendingText {
public:
    explicit PendingText(std::string& out) : out_(out) {}

    void Add(std::string_view charset, const std::string& bytes) {
        if (!StrEqualsNoCase(charset, charset_)) Flush();
        charset_ = charset;
        bytes_ += bytes;
    }
    void Flush() {
        if (charset_.empty()) return;
        std::string text;
        // ReadWord lets only known charsets through, so this conversion does not drop a word's
        // bytes.
        if (Charsets::ToUtf8(bytes_, charset_, text)) out_ += text;
        charset_ = {};
        bytes_.clear();
    }

private:
    std::string& out_;
    // A view into the header being decoded, valid only as long as that text lives.
    std::string_view charset_;
    std::string bytes_;
};

} // namespace

std::string EncodedWords::Decode(std::string_view text) {
    std::string out;
    PendingText pending(out);
    // Stays true once set, since from then on each gap begins right behind an accepted word.
    // Blanks before the first word are kept.
    bool afterWord = false;
    size_t plainStart = 0;
    for (size_t open = text.find("=?"); open != std::string_view::npos; open = text.find("=?", open + 2)) {
        Word word;
        if (!ReadWord(text, open, word)) continue;
        const std::string_view gap = text.substr(plainStart, open - plainStart);
        // Blanks between two encoded words only separate them.
        if (!afterWord || !AllBlank(gap)) {
            pending.Flush();
            out += Charsets::LenientUtf8(gap);
        }
        pending.Add(word.charset, word.bytes);
        afterWord = true;
        plainStart = word.end;
        // The loop adds 2, so the next search begins exactly at word.end.
        open = word.end - 2;
    }
    pending.Flush();
    out += Charsets::LenientUtf8(text.substr(plainStart));
    return out;
}

bool EncodedWords::ReadWord(std::string_view text, size_t at, Word& word) {
    const size_t charsetEnd = text.find('?', at + 2);
    // The encoding is a single character between two question marks: in "=?utf-8?Q?a?=" charsetEnd
    // is 7, "Q" stands at 8 and the text begins at 10.
    if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= text.size() || text[charsetEnd + 2] != '?')
        return false;
    std::string_view charset = text.substr(at + 2, charsetEnd - at - 2);
    // A language ("utf-8*de") says nothing about the bytes.
    charset = charset.substr(0, charset.find('*'));
    if (!Charsets::IsKnown(charset)) return false;
    const size_t textStart = charsetEnd + 3;
    // Searching from textStart keeps the "?=" in "?Q?=41?=" that opens the text from being taken
    // for the close.
    const size_t close = text.find("?=", textStart);
    if (close == std::string_view::npos) return false;
    const std::string_view encoded = text.substr(textStart, close - textStart);
    if (std::any_of(encoded.begin(), encoded.end(), IsBlank)) return false;
    const char encoding = StrUpperAscii(text[charsetEnd + 1]);
    if (encoding == 'B') {
        word.bytes = DecodeB(encoded);
    } else if (encoding == 'Q') {
        word.bytes = DecodeQ(encoded);
    } else {
        return false;
    }
    word.charset = charset;
    word.end = close + 2;
    return true;
}

std::string EncodedWords::DecodeB(std::string_view encoded) {
    // The padding ends the word's bytes; nothing behind it counts.
    return DecodeBase64(std::string(encoded.substr(0, encoded.find('='))));
}

std::string EncodedWords::DecodeQ(std::string_view encoded) {
    std::string bytes;
    for (size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        // An underscore stands for a blank, so a real one has to come as "=5F": 5 * 16 + 15 is 95.
        if (c == '_') {
            bytes.push_back(' ');
        } else if (c == '=' && i + 2 < encoded.size() && HexValue(encoded[i + 1]) >= 0 &&
                   HexValue(encoded[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2])));
            i += 2;
        } else {
            // A broken escape stays as written: "=zz", or "=4" at the end, keeps its "=".
            bytes.push_back(c);
        }
    }
    return bytes;
}
