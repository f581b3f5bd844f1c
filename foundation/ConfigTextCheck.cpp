#include "foundation/ConfigTextCheck.h"

#include "foundation/ConfigLines.h"
#include "foundation/SettingValues.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// A section line whose name could be asked for: noise that happens to
// begin with '[' is no sign that the key is right.
bool NamesASection(std::string_view line) {
    return line.size() > 2 && IsSectionLine(line) && line.back() == ']' && !HasControlByte(line);
}

size_t Offset(std::string_view text, std::string_view line) { return static_cast<size_t>(line.data() - text.data()); }

// The first byte where the text departs from how the store saves its lines;
// nothing when it does not.
std::optional<size_t> Departure(std::string_view text, const std::vector<ConfigLine>& lines) {
    size_t pos = text.starts_with(kUtf8Mark) ? kUtf8Mark.size() : 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i].text;
        const std::string_view gap = text.substr(pos, Offset(text, line) - pos);
        // The first line may have lost its empty line to an older save.
        const bool gapAsSaved = i == 0 ? gap.empty() || gap == kLineEnd
                                       : gap == (IsSectionLine(line) ? kLineEnd : std::string_view());
        if (!gapAsSaved) return pos;
        pos = Offset(text, line) + line.size();
        if (text.substr(pos, kLineEnd.size()) != kLineEnd) return pos;
        pos += kLineEnd.size();
    }
    if (pos != text.size()) return pos;
    return std::nullopt;
}

struct LinePlace {
    size_t start;  // of the line's text
    size_t number; // as an editor counts
};

// The line that holds `offset`.
LinePlace LineAt(std::string_view text, size_t offset) {
    const size_t lastEnd = text.substr(0, offset).find_last_of(kLineEnd);
    LinePlace place{lastEnd == std::string_view::npos ? 0 : lastEnd + 1, 1};
    for (size_t pos = 0; pos < place.start; ++pos)
        if (text[pos] == '\n' || (text[pos] == '\r' && (pos + 1 >= text.size() || text[pos + 1] != '\n')))
            ++place.number;
    return place;
}

} // namespace

ConfigTextCheck CheckConfigText(std::string_view text, bool enciphered) {
    if (!enciphered) return {};
    const std::vector<ConfigLine> lines = ReadConfigLines(text);
    const std::optional<size_t> departure = Departure(text, lines);
    if (!departure) return {};
    const LinePlace damaged = LineAt(text, *departure);
    const bool sectionBefore = std::any_of(lines.begin(), lines.end(), [&](const ConfigLine& line) {
        return Offset(text, line.text) < damaged.start && NamesASection(line.text);
    });
    if (!sectionBefore) return {ConfigTextCheck::Verdict::WrongKey};
    return {ConfigTextCheck::Verdict::Damaged, damaged.number, damaged.start};
}

std::string ConfigTextCheck::Describe(const std::string& path) const {
    switch (verdict) {
    case Verdict::Whole: return {};
    case Verdict::WrongKey: return path + " does not decipher: IXTA_CRYPT_KEY is not the key it was saved with";
    case Verdict::Damaged:
        return path + " is damaged from line " + std::to_string(damagedLine) +
               " on: the lines before it decipher, so IXTA_CRYPT_KEY is right, but the file was changed after it "
               "was saved, and nothing from that line on is read; restore it from a copy (ixta-ini dump prints the "
               "lines before it)";
    }
    return {};
}
