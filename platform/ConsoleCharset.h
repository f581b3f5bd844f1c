#pragma once
// The character set the user's terminal expects, as the locale names it, and
// the program's Latin-1 text to and from it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// True when the locale in effect for character types (LC_ALL, else
// LC_CTYPE, else LANG: the first one set) names UTF-8. The process's own
// locale is left as it is.
bool LocaleIsUtf8();

// The length of the well-formed UTF-8 sequence at `at` and its code point;
// 0 when there is none (a Latin-1 byte, a cut or overlong sequence).
size_t Utf8Sequence(std::string_view text, size_t at, uint32_t& codePoint);

// Latin-1 text in UTF-8, CR LF as plain LF. With `keepUtf8`, sequences that
// already are UTF-8 pass as they are: file names, which the system keeps in
// UTF-8, within a message of the program's own Latin-1.
std::string Latin1ToUtf8(std::string_view text, bool keepUtf8 = false);

// UTF-8 text in Latin-1; nothing when it holds a character Latin-1 lacks.
// Bytes that form no UTF-8 are taken as Latin-1 already.
std::optional<std::string> Utf8ToLatin1(std::string_view text);

// The program's Latin-1 text with CR LF as the terminal wants it: unchanged,
// or, where the locale (read once) says UTF-8, in UTF-8 with plain LF.
std::string ToConsoleText(std::string_view text);

// Text that may name files (a message, the settings file): as
// ToConsoleText, with UTF-8 sequences kept as they are.
std::string MessageToConsoleText(std::string_view text);

// A word the user typed, in the program's Latin-1: converted from UTF-8
// where the locale says UTF-8, as it is elsewhere; nothing when Latin-1
// can't hold it.
std::optional<std::string> FromConsoleText(std::string_view text);

} // namespace platform
