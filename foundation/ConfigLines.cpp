#include "foundation/ConfigLines.h"

#include "foundation/SettingValues.h"

std::vector<ConfigLine> ReadConfigLines(std::string_view text) {
    std::vector<ConfigLine> lines;
    size_t number = 1;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(pos, end - pos);
        const size_t nul = piece.find('\0');
        piece = piece.substr(0, nul);
        if (!piece.empty() && piece.front() != '#' && piece.front() != ';')
            lines.push_back({piece, number, nul != std::string_view::npos});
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

bool IsKeptWhole(const ConfigLine& line) {
    if (line.cut) return false;
    const auto key = KeyOf(line.text);
    return !HasControlByte(key ? *key : line.text);
}
