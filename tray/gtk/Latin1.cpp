/*
 * Converts ISO-8859-1 to UTF-8, one or two bytes per character.
 */
#include "tray/gtk/Latin1.h"

std::string Utf8FromLatin1(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            // 0xFC (ü) becomes 0xC3 0xBC: top two bits first, then the lower six.
            out += static_cast<char>(0xC0 | byte >> 6);
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}
