#pragma once
// How the settings stores read the text of their files, line by line: the
// store's cache and ixta-ini's judgement of a stored file share this one
// reading, so that a line the store takes is never called damaged.
//
// Lines end in CR, LF or any run of them; a NUL ends a line's text; empty
// lines and lines beginning with '#' or ';' are dropped. Nothing is trimmed.
// A line beginning with '[' is a section line; any other line holding '='
// is a key line (its key before the first '=', its value after it); every
// other line is kept as it stands but never found.
#include <optional>
#include <string_view>
#include <vector>

struct ConfigLine {
    std::string_view text; // as the store keeps it
    size_t number;         // in the text, as an editor counts (CR LF, CR or LF ends a line)
    bool cut;              // a NUL ended its text early
};

std::vector<ConfigLine> ReadConfigLines(std::string_view text);

bool IsSectionLine(std::string_view line);
// The text before the first '=' of a key line; nothing for other lines.
std::optional<std::string_view> KeyOf(std::string_view line);

// False for a line the store can't keep as it stands: one a NUL cut, or one
// holding a control byte outside a key line's value (a name the store could
// neither set nor ask for). A value may hold one: an older page stored them.
bool IsKeptWhole(const ConfigLine& line);
