#include "platform/ConsoleCharset.h"

#include <cstdlib>
#include <string>
#include <strings.h>

namespace platform {

bool LocaleIsUtf8() {
    const char* name = nullptr;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        name = std::getenv(variable);
        if (name && *name) break;
    }
    if (!name) return false;
    std::string text(name);
    // "de_DE.UTF-8", "C.utf8", "en_US.UTF-8@euro": the code set follows the dot.
    size_t dot = text.find('.');
    if (dot == std::string::npos) return false;
    std::string codeSet = text.substr(dot + 1, text.find('@', dot) - dot - 1);
    return strcasecmp(codeSet.c_str(), "UTF-8") == 0 || strcasecmp(codeSet.c_str(), "utf8") == 0;
}

std::string ToConsoleText(std::string_view text) {
    static const bool utf8 = LocaleIsUtf8();
    if (!utf8) return std::string(text);
    std::string shown;
    shown.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (byte < 0x80) {
            shown += static_cast<char>(byte);
        } else {
            shown += static_cast<char>(0xC0 | (byte >> 6));
            shown += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return shown;
}

} // namespace platform
