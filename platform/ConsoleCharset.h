#pragma once
// The character set the user's terminal expects, as the locale names it.
#include <string>
#include <string_view>

namespace platform {

// True when the locale in effect for character types (LC_ALL, else
// LC_CTYPE, else LANG: the first one set) names UTF-8. The process's own
// locale is left as it is.
bool LocaleIsUtf8();

// The program's Latin-1 text with CR LF as the terminal wants it: unchanged,
// or, where the locale (read once) says UTF-8, in UTF-8 with plain LF.
std::string ToConsoleText(std::string_view text);

} // namespace platform
