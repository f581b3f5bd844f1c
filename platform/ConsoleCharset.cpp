/*
 * Converts text between Latin-1 and the terminal's character set. The locale variables decide once
 * whether the terminal takes UTF-8; if not, the console functions hand the text through unchanged.
 * Both directions rest on one strict sequence decoder, whose answer of 0 makes them treat a byte
 * as Latin-1.
 */
#include "platform/ConsoleCharset.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <strings.h>

namespace platform {

namespace {

bool ConsoleIsUtf8() {
    // Evaluated at the first call and kept, so later changes to the environment have no effect
    // here.
    static const bool utf8 = LocaleIsUtf8();
    return utf8;
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

} // namespace

// The caller must pass an `at` inside the text. `codePoint` may be altered even when the answer is
// 0, so it counts only with a non-zero length.
size_t Utf8Sequence(std::string_view text, size_t at, uint32_t& codePoint) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    uint32_t minimum = 0;
    // C0 and C1 could only begin overlong forms, and leads above F4 only values beyond 0x10FFFF.
    // For C3 A9 the lead leaves 3, and the next byte makes it 3 << 6 | 0x29 = 0xE9.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if (!IsContinuation(byte)) return 0;
        codePoint = codePoint << 6 | (byte & 0x3F);
    }
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    return codePoint < minimum || codePoint > 0x10FFFF || surrogate ? 0 : length;
}

bool LocaleIsUtf8() {
    const char* name = nullptr;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        name = std::getenv(variable);
        // An empty variable counts as not set, and the search goes on to the next.
        if (name && *name) break;
    }
    if (!name) return false;
    std::string text(name);
    // "de_DE.UTF-8", "C.utf8", "en_US.UTF-8@euro": the code set follows the dot.
    size_t dot = text.find('.');
    if (dot == std::string::npos) return false;
    // In "en_US.UTF-8@euro" the dot is at 5 and the "@" at 11, which gives 5 characters; without
    // an "@" the count is huge and substr stops at the end.
    std::string codeSet = text.substr(dot + 1, text.find('@', dot) - dot - 1);
    return strcasecmp(codeSet.c_str(), "UTF-8") == 0 || strcasecmp(codeSet.c_str(), "utf8") == 0;
}

std::string Latin1ToUtf8(std::string_view text, bool keepUtf8) {
    std::string shown;
    shown.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Only a CR directly before LF is dropped; a lone one stays.
        if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        uint32_t codePoint = 0;
        if (const size_t length = keepUtf8 && byte >= 0x80 ? Utf8Sequence(text, i, codePoint) : 0) {
            shown.append(text.substr(i, length));
            i += length - 1;
        } else if (byte < 0x80) {
            shown += static_cast<char>(byte);
        } else {
            // 0xE9 becomes C3 A9: the top two bits go into the first byte, the lower six into the
            // second.
            shown += static_cast<char>(0xC0 | (byte >> 6));
            shown += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return shown;
}

std::optional<std::string> Utf8ToLatin1(std::string_view text) {
    std::string latin1;
    latin1.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t codePoint = 0;
        const size_t length = static_cast<unsigned char>(text[i]) >= 0x80 ? Utf8Sequence(text, i, codePoint) : 0;
        if (length == 0) {
            latin1 += text[i];
            continue;
        }
        // One character beyond Latin-1, such as the euro sign U+20AC, rejects the whole text
        // rather than losing a part of it.
        if (codePoint > 0xFF) return std::nullopt;
        latin1 += static_cast<char>(codePoint);
        i += length - 1;
    }
    return latin1;
}

std::string ToConsoleText(std::string_view text) {
    return ConsoleIsUtf8() ? Latin1ToUtf8(text) : std::string(text);
}

std::string MessageToConsoleText(std::string_view text) {
    return ConsoleIsUtf8() ? Latin1ToUtf8(text, true) : std::string(text);
}

std::optional<std::string> FromConsoleText(std::string_view text) {
    return ConsoleIsUtf8() ? Utf8ToLatin1(text) : std::optional<std::string>(std::string(text));
}

} // namespace platform
