#pragma once
// How the settings stores read the text of their files, line by line: the
// store's cache and ixta-ini's judgement of a stored file share this one
// reading, so that a line the store takes is never called damaged.
//
// UTF-8 byte-order marks at the start of the text are no part of its first
// line (editors save one, and a copy pasted after another's mark makes two):
// every one of them is left out alike, so that a line saved first reads back
// as it was saved. Lines end in CR, LF or any run of them; a NUL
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

// The length of the run of marks the text begins with.
size_t MarksAtStart(std::string_view text);

std::vector<ConfigLine> ReadConfigLines(std::string_view text);

bool IsSectionLine(std::string_view line);

// A section named again after its first line: the store finds only the
// first, so the keys below the later one are never read.
struct RepeatedSection {
    std::string_view name;
    size_t firstLine; // as ConfigLine::number
    size_t line;
};
std::vector<RepeatedSection> RepeatedSections(const std::vector<ConfigLine>& lines);
// The text before the first '=' of a key line; nothing for other lines.
std::optional<std::string_view> KeyOf(std::string_view line);
