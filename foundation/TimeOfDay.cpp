#include "foundation/TimeOfDay.h"

#include <cstdlib>
#include <string>

namespace {

// The decimal number at the start of the text (after blanks, with a sign),
// as far as the digits go; 0 when there is none. Bounded, so that a long
// run of digits is no overflow.
int LeadingNumber(const std::string& text) {
    constexpr long kBound = 1000000;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(value < -kBound ? -kBound : value > kBound ? kBound : value);
}

bool IsDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

} // namespace

std::optional<int> TimeOfDay::Read(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return 60 * LeadingNumber(std::string(text.substr(0, colon))) + LeadingNumber(std::string(text.substr(colon + 1)));
}

bool TimeOfDay::IsWellFormed(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == 0 || colon > 2 || text.size() != colon + 3) return false;
    if (!IsDigits(text.substr(0, colon)) || !IsDigits(text.substr(colon + 1))) return false;
    // Two digits of minutes below 60, and so hours below 24.
    return text[colon + 1] < '6' && *Read(text) < kMinutesPerDay;
}
