/*
 * Turns percent escapes into bytes and bytes into percent escapes. UrlDecode and UrlEncode build
 * new strings, while FormDecodeInPlace rewrites a zero-terminated buffer and also reads a plus
 * sign as a blank. The decoders differ on a broken escape: UrlDecode leaves it as it stands,
 * FormDecodeInPlace puts a question mark.
 */
#include "foundation/UrlCoding.h"

namespace {

// The value of a hex digit, or -1.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsAsciiAlphanumeric(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

// Every request path passes here, most without any escape: the text between
// escapes is copied in one piece.
std::string UrlDecode(const std::string& s) {
    std::string decoded;
    decoded.reserve(s.size());
    size_t copied = 0;
    for (size_t i = s.find('%'); i != std::string::npos; i = s.find('%', i)) {
        const int high = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(s[i + 2]) : -1;
        if (low < 0) {
            // Since copied does not move, the percent sign goes out with the next piece of plain
            // text.
            ++i;
            continue;
        }
        decoded.append(s, copied, i - copied);
        decoded += static_cast<char>(high * 16 + low);
        // The search goes on behind the escape, so decoded bytes are not decoded again: "%2541"
        // gives "%41".
        i += 3;
        copied = i;
    }
    decoded.append(s, copied, std::string::npos);
    return decoded;
}

std::string UrlEncode(const std::string& s) {
    static const char kHexDigits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(s.size());
    for (const char c : s) {
        // Unsigned, so that the shift below gives an index from 0 to 15 for bytes from 0x80 up
        // too.
        const auto byte = static_cast<unsigned char>(c);
        if (IsAsciiAlphanumeric(byte) || c == '/' || c == '.') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHexDigits[byte >> 4];
            encoded += kHexDigits[byte & 0x0F];
        }
    }
    return encoded;
}

void FormDecodeInPlace(char* buffer) {
    const char* in = buffer;
    char* out = buffer;
    while (*in != '\0') {
        const char c = *in++;
        if (c == '+') {
            *out++ = ' ';
        } else if (c != '%') {
            *out++ = c;
        } else if (*in == '\0' || (HexValue(*in) >= 0 && in[1] == '\0')) {
            // The text ends inside the escape.
            *out++ = '?';
            break;
        } else {
            // A bad first digit is consumed alone, a bad second one together with the first: "%zz"
            // gives "?z" and "%4z" gives "?".
            const int high = HexValue(*in++);
            const int low = high >= 0 ? HexValue(*in++) : -1;
            *out++ = low >= 0 ? static_cast<char>(high * 16 + low) : '?';
        }
    }
    *out = '\0';
}
