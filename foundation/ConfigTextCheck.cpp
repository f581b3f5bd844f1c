#include "foundation/ConfigTextCheck.h"

#include "foundation/CCrypt.h"
#include "foundation/ConfigLines.h"
#include "foundation/SettingValues.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace {

using Verdict = ConfigTextCheck::Verdict;

constexpr std::string_view kLineEnd = "\r\n";
// The length line: kLengthStart, the number of bytes after the line, kLengthEnd.
constexpr std::string_view kLengthStart = "; Ixta.ini: ";
constexpr std::string_view kLengthEnd = " bytes follow\r\n";
// More digits than any file the store reads can need.
constexpr size_t kMaxLengthDigits = 12;

// A section line whose name could be asked for: noise that happens to
// begin with '[' is no sign that the key is right.
bool NamesASection(std::string_view line) {
    return line.size() > 2 && IsSectionLine(line) && line.back() == ']' && !HasControlByte(line);
}

size_t Offset(std::string_view text, std::string_view line) { return static_cast<size_t>(line.data() - text.data()); }

// The first byte from `start` on where the text departs from how the store
// saves its lines; nothing when it does not.
std::optional<size_t> Departure(std::string_view text, size_t start) {
    const std::vector<ConfigLine> lines = ReadConfigLines(text.substr(start));
    size_t pos = start;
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

// Where an older save's lines begin: after the marks an editor put first,
// and after a comment line behind them, which an older reader kept as a line
// (it left out one mark only) and saved, and which reads as a comment now.
size_t OlderSaveStart(std::string_view text) {
    const size_t marks = MarksAtStart(text);
    if (marks == 0 || marks == text.size() || (text[marks] != '#' && text[marks] != ';')) return marks;
    const size_t end = text.find(kLineEnd, marks);
    return end == std::string_view::npos ? marks : end + kLineEnd.size();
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

ConfigTextCheck NotReadFrom(Verdict verdict, std::string_view text, size_t offset) {
    const LinePlace place = LineAt(text, offset);
    return {verdict, place.number, place.start};
}

// Bytes after the last whole line (an editor's final line end): the line
// to name is the last one, which every reader of the file has.
ConfigTextCheck AppendedAt(std::string_view text, size_t offset) {
    ConfigTextCheck appended = NotReadFrom(Verdict::Appended, text, offset);
    --appended.damagedLine;
    return appended;
}

// A save of an older version: its layout alone tells damage, and a section
// that reads before it tells that the key is right.
ConfigTextCheck CheckOlderSave(std::string_view text) {
    const std::optional<size_t> departure = Departure(text, OlderSaveStart(text));
    if (!departure) {
        ConfigTextCheck whole;
        whole.unmarked = true;
        return whole;
    }
    const ConfigTextCheck damaged = NotReadFrom(Verdict::Damaged, text, *departure);
    const bool sectionBefore = std::ranges::any_of(ReadConfigLines(text), [&](const ConfigLine& line) {
        return Offset(text, line.text) < damaged.readableLength && NamesASection(line.text);
    });
    if (!sectionBefore) return {Verdict::WrongKey};
    return damaged;
}

// How many bytes follow the length line at the start of `text`, and where
// they begin; nothing when the line does not read.
std::optional<std::pair<size_t, size_t>> ReadLengthLine(std::string_view text) {
    const size_t digits = kLengthStart.size();
    size_t length = 0;
    const auto [end, error] = std::from_chars(text.data() + digits, text.data() + text.size(), length);
    const size_t count = static_cast<size_t>(end - (text.data() + digits));
    if (error != std::errc() || count == 0 || count > kMaxLengthDigits) return std::nullopt;
    if (text.substr(digits + count, kLengthEnd.size()) != kLengthEnd) return std::nullopt;
    return std::pair{length, digits + count + kLengthEnd.size()};
}

// A text that is the beginning of a length line and no more.
bool BeginsALengthLine(std::string_view text) {
    if (text.size() <= kLengthStart.size()) return kLengthStart.starts_with(text);
    if (!text.starts_with(kLengthStart)) return false;
    const size_t digits = kLengthStart.size();
    size_t pos = digits;
    while (pos < text.size() && pos - digits < kMaxLengthDigits && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == text.size()) return true;
    return pos > digits && kLengthEnd.starts_with(text.substr(pos));
}

ConfigTextCheck CheckSave(std::string_view text) {
    const auto head = ReadLengthLine(text);
    if (!head) {
        if (BeginsALengthLine(text)) return {Verdict::CutShort, 1, 0};
        return {Verdict::Damaged, 1, 0};
    }
    const auto [length, bodyStart] = *head;
    const size_t end = bodyStart + std::min(length, text.size() - bodyStart);
    const std::optional<size_t> departure = Departure(text.substr(0, end), bodyStart);
    if (end < bodyStart + length) return NotReadFrom(Verdict::CutShort, text, departure.value_or(end));
    if (departure) return NotReadFrom(Verdict::Damaged, text, *departure);
    if (end < text.size()) return AppendedAt(text, end);
    return {};
}

} // namespace

std::string ConfigLengthLine(size_t following) {
    return std::string(kLengthStart) + std::to_string(following) + std::string(kLengthEnd);
}

ConfigTextCheck CheckConfigText(std::string_view text, bool enciphered) {
    if (!enciphered) return {};
    // Only a cut leaves less than the length line of a save: every save has one line at least.
    if (text.starts_with(kLengthStart) || kLengthStart.starts_with(text)) return CheckSave(text);
    return CheckOlderSave(text);
}

ConfigTextCheck DecipherConfigText(std::string& text) {
    const std::string stored = text;
    CCrypt().Decrypt(text.data(), text.size());
    const ConfigTextCheck check = CheckConfigText(text, true);
    if (check.verdict != Verdict::WrongKey) return check;
    const auto differs = std::ranges::mismatch(text, kLengthStart);
    if (differs.in1 == text.end() || differs.in2 == kLengthStart.end()) return check;
    const size_t at = static_cast<size_t>(differs.in1 - text.begin());
    std::string mended = stored;
    CCrypt().DecryptTaking(mended.data(), mended.size(), at, static_cast<uint8_t>(kLengthStart[at]));
    if (CheckConfigText(mended, true).verdict == Verdict::WrongKey) return check;
    return {Verdict::Damaged, 1, 0};
}

std::string ConfigTextCheck::Describe(const std::string& path) const {
    const std::string line = std::to_string(damagedLine);
    switch (verdict) {
    case Verdict::Whole: return {};
    case Verdict::WrongKey: return path + " does not decipher: IXTA_CRYPT_KEY is not the key it was saved with";
    case Verdict::Damaged:
        return path + " is damaged from line " + line +
               " on: the lines before it decipher, so IXTA_CRYPT_KEY is right, but the file was changed after it "
               "was saved, and nothing from that line on is read; restore it from a copy (ixta-ini dump prints the "
               "lines before it)";
    case Verdict::Appended:
        return path + " is damaged after its last line, " + line +
               ": what follows it is no line that was saved (an editor's save may add a line end), so the file is "
               "not read; its lines up to " + line + " read: \"ixta-ini dump > saved.ini\" writes them all, and "
               "saved.ini put in its place is read as it is";
    case Verdict::CutShort:
        return path + " is cut short in line " + line +
               ": it is shorter than its first line says, so what was saved from that line on is missing, and "
               "nothing from that line on is read; restore it from a copy (ixta-ini dump prints the lines before it)";
    }
    return {};
}

std::string ConfigTextCheck::Note(const std::string& path) const {
    if (!unmarked) return {};
    return path + " was saved by an older version, without the first line that gives its length: a copy of it cut "
                  "short at a line end could not be told from a whole one; the next save adds that line";
}
