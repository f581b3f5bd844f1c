#pragma once
// How the settings stores read the text of their files, line by line: the
// store's cache and ixta-ini's judgement of a stored file share this one
// reading, so that a line the store takes is never called damaged.
//
// A UTF-8 byte-order mark at the start of the text is no part of its first
// line (editors save one). Lines end in CR, LF or any run of them; a NUL
// ends a line's text; empty lines and lines beginning with '#' or ';' are
// dropped. Nothing is trimmed. A line beginning with '[' is a section line;
// any other line holding '=' is a key line (its key before the first '=',
// its value after it); every other line is kept as it stands but never
// found. Control bytes are ordinary bytes of a line.
#include <optional>
#include <string_view>
#include <vector>

struct ConfigLine {
    std::string_view text; // as the store keeps it, a view into the text read
    size_t number;         // in the text, as an editor counts (CR LF, CR or LF ends a line)
};

inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

std::vector<ConfigLine> ReadConfigLines(std::string_view text);

bool IsSectionLine(std::string_view line);
// The text before the first '=' of a key line; nothing for other lines.
std::optional<std::string_view> KeyOf(std::string_view line);
