/*
 * Turns setting text into checked numbers and judges names; the port parser narrows the range
 * parser, which narrows the whole-number parser, so a refusal anywhere passes up as an empty
 * optional.
 */
#include "foundation/SettingValues.h"

namespace {

constexpr size_t kMaxDigits = 18; // every such number fits into 64 bits

std::string_view Trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    // For blanks alone, npos as the start would make substr throw.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

std::optional<int64_t> ParseWholeNumber(std::string_view text) {
    text = Trimmed(text);
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    // Tested after the sign is gone, so "-" alone is refused; leading zeros count as digits too.
    if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

std::optional<int64_t> ParseNumberIn(std::string_view text, int64_t min, int64_t max) {
    const std::optional<int64_t> value = ParseWholeNumber(text);
    if (!value || *value < min || *value > max) return std::nullopt;
    return value;
}

std::optional<uint16_t> ParsePortNumber(std::string_view text) {
    const std::optional<int64_t> value = ParseNumberIn(text, 1, 65535);
    if (!value) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

bool HasControlByte(std::string_view text) {
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
    }
    return false;
}

NameFlaw FlawOfName(std::string_view name) {
    // The first flaw found wins, and front() below relies on this test.
    if (name.empty()) return NameFlaw::Empty;
    if (HasControlByte(name)) return NameFlaw::ControlByte;
    if (name.find_first_of("=[]") != std::string_view::npos) return NameFlaw::Delimiter;
    if (name.front() == ';' || name.front() == '#') return NameFlaw::CommentStart;
    return NameFlaw::None;
}
