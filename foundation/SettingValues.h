#pragma once
// Setting values as "Ixta.ini" holds them and the administration pages post
// them. Numbers are whole decimal numbers only, so that a typing error
// ("25O6", "1e308", "8080x", "1|a|b") is refused or named instead of being
// read as the digits in front of it.
#include <cstdint>
#include <optional>
#include <string_view>

// Blanks and tabs around it, an optional '-', then 1 to 18 digits.
std::optional<int64_t> ParseWholeNumber(std::string_view text);
// A whole number from `min` to `max`.
std::optional<int64_t> ParseNumberIn(std::string_view text, int64_t min, int64_t max);
// A port: a whole number from 1 to 65535.
std::optional<uint16_t> ParsePortNumber(std::string_view text);
// True when `text` holds a byte below 0x20 other than a tab, or DEL.
bool HasControlByte(std::string_view text);

// Why a text can't name a section or key of a settings file: it would add
// a line, a section or a key of its own, or hide its line as a comment.
enum class NameFlaw {
    None,
    Empty,
    ControlByte,  // a line break among them
    Delimiter,    // '=', '[' or ']'
    CommentStart, // ';' or '#' first
};
NameFlaw FlawOfName(std::string_view name);
