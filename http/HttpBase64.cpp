/*
 * Gathers six bits per Base64 digit and gives out a byte whenever eight are there.
 */
#include "http/HttpBase64.h"

#include <cstdint>

namespace {

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

std::string DecodeBase64(const std::string& text) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int value = Base64Value(c);
        if (value < 0) continue;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // "TWE=" brings 18 bits: "M" leaves after the second digit, "a" after the third, and
            // the two bits left over are dropped.
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}
