#include "foundation/ConfigLines.h"

std::vector<ConfigLine> ReadConfigLines(std::string_view text) {
    std::vector<ConfigLine> lines;
    size_t number = 1;
    size_t pos = text.starts_with(kUtf8Mark) ? kUtf8Mark.size() : 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(pos, end - pos);
        piece = piece.substr(0, piece.find('\0'));
        if (!piece.empty() && piece.front() != '#' && piece.front() != ';') lines.push_back({piece, number});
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
