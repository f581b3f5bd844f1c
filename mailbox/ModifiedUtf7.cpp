/*
 * Converts mailbox names in place between UTF-8 and modified UTF-7, building the result in a new
 * string. Both directions go through UTF-16 units: DecodeRun turns base64 into units and these
 * into UTF-8, while EncodeModifiedUtf7 gathers units with NextCodePoint and EncodeUnits writes
 * them as base64. ASCII other than "&" is copied as it is.
 */
#include "mailbox/ModifiedUtf7.h"

#include <cstdint>
#include <vector>

namespace {

// Differs from ordinary base64 in its last character: "," stands for 63 instead of "/". Sextet is
// the inverse and must agree with it.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int Sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The run's base64 text as UTF-8; false when it is not a well-formed run.
bool DecodeRun(const std::string& run, std::string& out) {
    std::vector<uint16_t> units;
    uint32_t bits = 0;
    int count = 0;
    for (char c : run) {
        const int value = Sextet(c);
        if (value < 0) return false;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        // Each character adds 6 bits, and a unit is taken as soon as 16 are there. "AOk" gives 18
        // bits: the unit 0x00E9 ("é") and two left over.
        count += 6;
        if (count >= 16) {
            count -= 16;
            units.push_back(static_cast<uint16_t>((bits >> count) & 0xFFFF));
        }
    }
    // Only zero padding shorter than one character may be left. Six or more bits would mean a
    // needless character, and set bits would be lost silently.
    if (units.empty() || count >= 6 || (bits & ((1u << count) - 1)) != 0) return false;
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t cp = units[i];
        if (cp == 0) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
            // Joins a surrogate pair and steps over its second half: 0xD83D and 0xDE00 give
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        AppendUtf8(out, cp);
    }
    return true;
}

// One character at `i`: a valid UTF-8 sequence, or one byte taken as Latin-1.
uint32_t NextCodePoint(const std::string& text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t first = byte(i);
    int length = first >= 0xF0 && first <= 0xF4 ? 4 : first >= 0xE0 ? 3 : first >= 0xC2 && first < 0xE0 ? 2 : 1;
    // Bytes from 0xF5 up start no valid sequence, but the line above gave them length 3.
    if (first >= 0xF5) length = 1;
    if (length > 1 && i + length <= text.size()) {
        uint32_t cp = first & (0x7F >> length);
        bool valid = true;
        for (int k = 1; k < length && valid; ++k) {
            valid = (byte(i + k) & 0xC0) == 0x80;
            cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        // The least value each length may hold, which rejects overlong forms: E0 80 80 would
        // decode to 0, below 0x800.
        const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (valid && cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            i += length;
            return cp;
        }
    }
    // Only one byte is used up, so the bytes after it are tried afresh as starts of characters.
    ++i;
    return first;
}

void EncodeUnits(const std::vector<uint16_t>& units, std::string& out) {
    out += '&';
    uint32_t bits = 0;
    int count = 0;
    for (uint16_t unit : units) {
        bits = (bits << 16) | unit;
        count += 16;
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[(bits >> count) & 0x3F];
        }
        bits &= (1u << count) - 1;
    }
    // Fills the last character with zero bits on the right, as DecodeRun demands: 0x00E9 leaves
    // 1001, which becomes 100100, "k", and the run is "&AOk-".
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
    out += '-';
}

} // namespace

void DecodeModifiedUtf7(std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        const size_t end = text.find('-', i + 1);
        if (end == std::string::npos) break;
        if (end == i + 1) {
            out += '&';
            i = end + 1;
            continue;
        }
        // Decoded apart from `out`, since DecodeRun may have appended characters before it finds
        // the run malformed.
        std::string decoded;
        if (!DecodeRun(text.substr(i + 1, end - i - 1), decoded)) break;
        out += decoded;
        i = end + 1;
    }
    // After a break, `i` still stands on the "&" of the malformed run, so that run and everything
    // behind it is copied unchanged. Otherwise nothing is left to copy.
    out.append(text, i, std::string::npos);
    text = std::move(out);
}

void EncodeModifiedUtf7(std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c < 0x80) {
            out += c == '&' ? "&-" : std::string(1, static_cast<char>(c));
            ++i;
            continue;
        }
        std::vector<uint16_t> units;
        // Neighbouring non-ASCII characters share one run, their bits packed without a gap between
        // units.
        while (i < text.size() && static_cast<uint8_t>(text[i]) >= 0x80) {
            uint32_t cp = NextCodePoint(text, i);
            if (cp >= 0x10000) {
                cp -= 0x10000;
                units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
                units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
            } else {
                units.push_back(static_cast<uint16_t>(cp));
            }
        }
        EncodeUnits(units, out);
    }
    text = std::move(out);
}
