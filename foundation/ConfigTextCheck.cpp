#include "foundation/ConfigTextCheck.h"

#include "foundation/CCrypt.h"
#include "foundation/ConfigLines.h"
#include "foundation/SettingValues.h"
#include "platform/ConsoleCharset.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

namespace {

using Verdict = ConfigTextCheck::Verdict;

constexpr std::string_view kLineEnd = "\r\n";
// The length line: kLengthStart, the number of bytes after the line, kLengthEnd.
constexpr std::string_view kLengthStart = "; Ixta.ini: ";
constexpr std::string_view kLengthEnd = " bytes follow\r\n";
// More digits than any file the store reads can need.
constexpr size_t kMaxLengthDigits = 12;

// How much of a file's start tells text from cipher text, and how little is
// too little to tell.
constexpr size_t kTextWindow = 128;
constexpr size_t kTooShortToTell = 32;

// The bytes of `window` that are text (printable ASCII, tab, line ends and
// UTF-8), its control bytes (C0 but those, DEL, C1 outside UTF-8; a
// terminal's colour sequence, ESC '[', counts as neither), and the first of these.
struct TextCount {
    size_t text = 0;
    size_t controls = 0;
    std::optional<size_t> firstControl;
};

TextCount CountText(std::string_view window) {
    TextCount count;
    for (size_t pos = 0; pos < window.size();) {
        const auto byte = static_cast<unsigned char>(window[pos]);
        uint32_t codePoint = 0;
        const size_t sequence = byte >= 0x80 ? platform::Utf8Sequence(window, pos, codePoint) : 0;
        const bool colourSequence = byte == 0x1B && pos + 1 < window.size() && window[pos + 1] == '[';
        const bool lineText = byte == '\t' || byte == '\r' || byte == '\n';
        if ((byte >= 0x20 && byte < 0x7F) || lineText)
            ++count.text;
        else
            count.text += sequence;
        const bool control =
            sequence == 0 && !colourSequence && !lineText && (byte < 0x20 || (byte >= 0x7F && byte < 0xA0));
        if (control) {
            ++count.controls;
            if (!count.firstControl) count.firstControl = pos;
        }
        pos += std::max<size_t>(sequence, 1);
    }
    return count;
}

// What a key deciphers that is not the file's, and what a plain file
// deciphers to, is noise: about three bytes in eight are text, and a line
// that reads as a section turns up in it once in a few hundred files. A
// save's own lines are text: they show the key only where kTooShortToTell
// bytes at the least are, seven in eight of them text, which noise gives
// about once in 10^8.
bool ReadsAsSavedText(std::string_view text) {
    const std::string_view window = text.substr(0, kTextWindow);
    return window.size() >= kTooShortToTell && CountText(window).text * 8 >= window.size() * 7;
}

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

// How the store's older saves begin: the empty line before the first
// section, or an editor's mark they kept. Noise begins so once in 16 million
// files.
constexpr std::string_view kOlderStarts[] = {"\r\n[", kUtf8Mark};

bool SectionReadsBefore(std::string_view text, size_t offset) {
    return std::ranges::any_of(ReadConfigLines(text), [&](const ConfigLine& line) {
        return Offset(text, line.text) < offset && NamesASection(line.text);
    });
}

// A section line in the text that reads before `offset`, and enough text there to tell it from noise.
bool SectionShowsTheKey(std::string_view text, size_t offset) {
    return SectionReadsBefore(text, offset) && ReadsAsSavedText(text.substr(0, offset));
}

// A save of an older version: its layout alone tells damage, and a section
// that reads before it, or the way the text begins, tells that the key is
// right; a text that begins so but reads no section is damaged in the first
// line it holds.
ConfigTextCheck CheckOlderSave(std::string_view text) {
    const std::optional<size_t> departure = Departure(text, OlderSaveStart(text));
    if (!departure) {
        // Noise of one line and its CR LF has the layout too, once in about
        // 10^5 short files; it is no text.
        if (CountText(text).text * 4 < text.size() * 3) return {Verdict::WrongKey};
        ConfigTextCheck whole;
        whole.unmarked = true;
        return whole;
    }
    const ConfigTextCheck damaged = NotReadFrom(Verdict::Damaged, text, *departure);
    if (SectionShowsTheKey(text, damaged.readableLength)) return damaged;
    const std::vector<ConfigLine> lines = ReadConfigLines(text);
    const bool beginsAsSaved =
        std::ranges::any_of(kOlderStarts, [&](std::string_view start) { return text.starts_with(start); });
    if (!beginsAsSaved || lines.empty()) return {Verdict::WrongKey};
    return NotReadFrom(Verdict::Damaged, text, std::min(*departure, Offset(text, lines.front().text)));
}

// Whether an older save's text reads as only the right key gives it: whole,
// or a section before its layout departs.
bool OlderSaveShowsTheKey(std::string_view text) {
    const std::optional<size_t> departure = Departure(text, OlderSaveStart(text));
    if (!departure) return ReadsAsSavedText(text);
    return SectionShowsTheKey(text, NotReadFrom(Verdict::Damaged, text, *departure).readableLength);
}

// How many bytes follow the length line at the start of `text`, and where
// they begin; nothing when the line does not read. Every position is taken
// within the text: a cut can leave less than the line's fixed start.
std::optional<std::pair<size_t, size_t>> ReadLengthLine(std::string_view text) {
    if (!text.starts_with(kLengthStart)) return std::nullopt;
    const std::string_view digits = text.substr(kLengthStart.size());
    size_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    const size_t count = static_cast<size_t>(end - digits.data());
    if (error != std::errc() || count == 0 || count > kMaxLengthDigits) return std::nullopt;
    const size_t lineEnd = kLengthStart.size() + count;
    if (text.substr(lineEnd, kLengthEnd.size()) != kLengthEnd) return std::nullopt;
    return std::pair{length, lineEnd + kLengthEnd.size()};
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

bool LengthLineReads(std::string_view text) { return ReadLengthLine(text).has_value(); }

// How a save begins, and what shows, once a damaged start is taken to be
// that, that the key is right.
struct KnownStart {
    std::string_view text;
    bool (*showsTheKey)(std::string_view text);
};
// The length line's start first: another key gives its number and end once
// in 2^120 files.
constexpr KnownStart kKnownStarts[] = {
    {kLengthStart, LengthLineReads},
    {kOlderStarts[0], OlderSaveShowsTheKey},
    {kOlderStarts[1], OlderSaveShowsTheKey},
};
// Bytes deleted or inserted within a known start that a mend looks past.
constexpr size_t kMaxShift = 2;

// What `stored` deciphers to when its first `taken` bytes are `start`
// (however many bytes a damage left there): the key's state after `start`
// is known, and what follows deciphers as saved.
std::string TakingStart(std::string_view stored, size_t taken, std::string_view start) {
    std::string text(start.size(), '\0');
    if (taken < stored.size()) text.append(stored.substr(taken));
    CCrypt().DecryptTaking(text.data(), text.size(), 0, start);
    return text;
}

// Whether the cipher text that begins at `offset` of `stored` shows the key
// once bytes changed, deleted or inserted within its start are taken to be
// one of `starts`.
bool KeyShowsPastItsStart(std::string_view stored, size_t offset, std::span<const KnownStart> starts) {
    for (const KnownStart& start : starts)
        for (size_t length = start.text.size() - std::min(kMaxShift, start.text.size() - 1);
             length <= start.text.size() + kMaxShift; ++length)
            // Only cipher text after the start can show the key.
            if (offset + length < stored.size() &&
                start.showsTheKey(TakingStart(stored, offset + length, start.text)))
                return true;
    return false;
}

// Cipher text is noise: about three bytes in eight are printable ASCII,
// some more form UTF-8, and nearly one in four is a C0 control byte, DEL or
// a C1 byte that is no part of UTF-8. A text, in Latin-1 or UTF-8, is three
// quarters printable characters at the least, also one with lines of
// control bytes; or it holds few such bytes, however many Latin-1 letters
// or line-drawing characters it has: a form feed between parts, a
// terminal's colour sequences (ESC '[', taken as text). A start that reads
// as neither: the offset of its first such byte.
std::optional<size_t> StartsAsNoText(std::string_view bytes) {
    const size_t marks = MarksAtStart(bytes);
    const std::string_view window = bytes.substr(marks).substr(0, kTextWindow);
    if (window.size() < kTooShortToTell) return std::nullopt;
    const TextCount count = CountText(window);
    if (count.text * 4 >= window.size() * 3 || count.controls * 16 <= window.size()) return std::nullopt;
    return marks + *count.firstControl;
}

// A file without the whole marker that is a save whose marker was changed,
// bytes of it deleted or inserted: once the cipher text is taken to begin
// where the marker would end, the key shows in how a save begins.
bool SaveBehindAChangedMarker(std::string_view bytes) {
    const std::string_view window = bytes.substr(0, kTextWindow);
    for (size_t offset = kCipherMarker.size() - kMaxShift; offset <= kCipherMarker.size() + kMaxShift; ++offset)
        if (KeyShowsPastItsStart(window, offset, kKnownStarts)) return true;
    return false;
}

ConfigTextCheck ForeignFrom(std::string_view bytes, size_t offset) {
    ConfigTextCheck foreign{Verdict::Foreign, LineAt(bytes, offset).number, 0};
    foreign.foreignOffset = offset;
    foreign.foreignByte = static_cast<unsigned char>(bytes[offset]);
    return foreign;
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
    if (check.verdict != Verdict::WrongKey || !KeyShowsPastItsStart(stored, 0, kKnownStarts)) return check;
    return {Verdict::Damaged, 1, 0};
}

std::optional<ConfigTextCheck> DecipherConfigFile(std::string& bytes) {
    // Only a cut leaves a part of the marker alone: the store writes lines after it.
    if (bytes.starts_with(kCipherMarker) || kCipherMarker.starts_with(bytes)) {
        bytes.erase(0, std::min(kCipherMarker.size(), bytes.size()));
        return DecipherConfigText(bytes);
    }
    // Only evidence of the key makes a file without the marker a save:
    // whatever else it holds was never saved by the store.
    if (SaveBehindAChangedMarker(bytes)) {
        bytes.clear();
        return ConfigTextCheck{Verdict::Damaged, 1, 0};
    }
    const std::optional<size_t> noText = StartsAsNoText(bytes);
    if (!noText) return std::nullopt;
    ConfigTextCheck foreign = ForeignFrom(bytes, *noText);
    bytes.clear();
    return foreign;
}

std::string ConfigTextCheck::Describe(const std::string& path) const {
    const std::string line = std::to_string(damagedLine);
    switch (verdict) {
    case Verdict::Whole: return {};
    case Verdict::WrongKey: return path + " does not decipher: IXTA_CRYPT_KEY is not the key it was saved with";
    case Verdict::Damaged:
        // A start changed shows nothing of the key, only that the file is a save.
        return path + " is damaged from line " + line +
               (readableLength == 0 ? " on: its start was changed after it was saved, so nothing of it is read; "
                                      "restore it from a copy"
                                    : " on: the lines before it decipher, so IXTA_CRYPT_KEY is right, but the file "
                                      "was changed after it was saved, and nothing from that line on is read; "
                                      "restore it from a copy (ixta-ini dump prints the lines before it)");
    case Verdict::Appended:
        return path + " is damaged after its last line, " + line +
               ": what follows it is no line that was saved (an editor's save may add a line end), so the file is "
               "not read; its lines up to " + line + " read: \"ixta-ini dump > saved.ini\" writes them all, and "
               "saved.ini put in its place is read as it is";
    case Verdict::Foreign: {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X", foreignByte);
        return path + " is not a settings file of this program: its byte " + byte + " at offset " +
               std::to_string(foreignOffset) + " (line " + line + ") is no text, and no save of the store begins "
               "as it does, so nothing of it is read; put the daemon's Ixta.ini, or a text of its lines, in its place";
    }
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
