/*
 * Cuts a settings text into numbered lines and sorts them into sections and keys, copying no text.
 * Each ConfigLine, key and section name is a view, so the text given to ReadConfigLines must
 * outlive them all. RepeatedSections needs the list in file order, since it takes the earliest
 * line of a name as the one that counts.
 */
#include "foundation/ConfigLines.h"

#include "foundation/StringHelpers.h"

#include <algorithm>

size_t MarksAtStart(std::string_view text) {
    size_t pos = 0;
    while (text.substr(pos).starts_with(kUtf8Mark)) pos += kUtf8Mark.size();
    return pos;
}

std::vector<ConfigLine> ReadConfigLines(std::string_view text) {
    std::vector<ConfigLine> lines;
    size_t number = 1;
    size_t pos = MarksAtStart(text);
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(pos, end - pos);
        // The cut at NUL comes before the tests below, so a line that begins with NUL counts as
        // empty and is dropped.
        piece = piece.substr(0, piece.find('\0'));
        if (!piece.empty() && piece.front() != '#' && piece.front() != ';') lines.push_back({piece, number});
        // Dropped lines are counted too: in "a\r\n\r\nb" the line b has number 3.
        if (end < text.size()) ++number;
        pos = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
    }
    return lines;
}

bool IsSectionLine(std::string_view line) { return !line.empty() && line.front() == '['; }

std::optional<std::string_view> KeyOf(std::string_view line) {
    if (IsSectionLine(line)) return std::nullopt;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return line.substr(0, eq);
}

std::vector<RepeatedSection> RepeatedSections(const std::vector<ConfigLine>& lines) {
    std::vector<RepeatedSection> repeated;
    std::vector<const ConfigLine*> first;
    for (const ConfigLine& line : lines) {
        // Only a line that names a section as the store reads one: '[' + name + ']'.
        if (!IsSectionLine(line.text) || line.text.size() < 2 || line.text.back() != ']') continue;
        const std::string_view name = line.text.substr(1, line.text.size() - 2);
        const auto earlier = std::ranges::find_if(first, [&](const ConfigLine* seen) {
            return StrEqualsNoCase(seen->text.substr(1, seen->text.size() - 2), name);
        });
        if (earlier == first.end())
            first.push_back(&line);
        else
            repeated.push_back({name, (*earlier)->number, line.number});
    }
    return repeated;
}
