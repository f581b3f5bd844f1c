/*
 * Reads one line of an FTP directory listing into an FtpListEntry. ParseListLine chooses among
 * four formats by the first byte, or by a semicolon in the line, and clears the entry again if the
 * chosen parser gives up, so the parsers may return halfway through. Names and ids are not copied:
 * they point into the caller's line, which must outlive the entry. Dates pass through
 * ListDateToSeconds and are then shifted by CalendarOffset to the system clock's scale; dates
 * without a year get one from GuessListYear.
 */
#include "proxy/FtpListEntry.h"

#include "platform/Clocks.h"

#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

namespace {

// Limit for days, years, hours and minutes. It is small enough that turning them into seconds in
// 64 bits can't overflow.
constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
// A date shown with a time of day lies in the past year, or a little ahead.
constexpr int64_t kYearGuessWindow = 30240000; // 350 days

// In calendar order, since the index is the zero-based month used in the date arithmetic, and in
// lower case, since LookupMonth derives the capitals from it.
const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

// Digits only, not empty, not above the limit: a field that is anything else
// is no number, however it starts.
bool ReadNumber(std::string_view field, int64_t limit, int64_t& value) {
    if (field.empty()) return false;
    value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        // Tests before multiplying, so the value can't overflow. With the limit 2147483647 and
        // 214748364 read so far, a 7 is accepted and an 8 is refused. After a refusal the value
        // holds the digits read up to then, so callers must go by the result.
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// Seconds to add to a calendar reading so that it counts from 1970-01-01
// 00:00 UTC, whatever the system clock counts from; computed once.
int64_t CalendarOffset() {
    static std::once_flag once;
    static int64_t offset = 0;
    std::call_once(once, [] {
        const std::time_t zero = 0;
        std::tm fields{};
        if (!gmtime_r(&zero, &fields)) return;
        // The calendar reading of clock value 0, negated. Where the clock starts at 1970-01-01
        // 00:00 UTC this is 0, and it also stays 0 if gmtime_r fails.
        offset = -(ListDateToSeconds(fields.tm_year + 1900, fields.tm_mon, fields.tm_mday) + fields.tm_hour * 3600 +
                   fields.tm_min * 60 + fields.tm_sec);
    });
    return offset;
}

// The clock on the scale of ListDateToSeconds, without the offset, so that GuessListYear can
// subtract the two directly.
int64_t CurrentListTime() { return platform::WallSeconds() - CalendarOffset(); }

// The year of the first guess; kept for the life of the process.
int64_t CurrentListYear() {
    static std::once_flag once;
    static int64_t year = 1970;
    std::call_once(once, [] {
        const std::time_t now = static_cast<std::time_t>(CurrentListTime());
        std::tm fields{};
        // If the conversion fails, 1970 remains as the starting year.
        if (gmtime_r(&now, &fields)) year = fields.tm_year + 1900;
    });
    return year;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Walks the VMS and MS-DOS lines: every scan that runs into the end of the
// line fails the parse.
class LineScan {
public:
    LineScan(const char* line, int32_t length) : line_(line), end_(line + length), at_(line) {}

    const char* At() const { return at_; }
    void MoveTo(const char* at) { at_ = at; }
    bool AtEnd() const { return at_ >= end_; }
    // Reads without a bounds check. Callers use it after a scan that returned true, or after
    // AtEnd, which proves that a byte is there.
    char Peek() const { return *at_; }
    void Skip() { ++at_; }
    std::string_view Rest() const { return {at_, static_cast<size_t>(end_ - at_)}; }

    // Up to (not including) the first of the stop bytes; false at the line's end.
    bool Field(const char* stops, std::string_view& field) {
        const char* start = at_;
        while (at_ < end_ && !std::strchr(stops, *at_)) ++at_;
        // The field is set even when no stop byte follows, but the result is then false. The stop
        // byte itself is not consumed. A zero byte in the line also ends a field, because strchr
        // finds the terminator of the stop list.
        field = std::string_view(start, static_cast<size_t>(at_ - start));
        return at_ < end_;
    }
    bool Number(const char* stops, int64_t& value) {
        std::string_view field;
        return Field(stops, field) && ReadNumber(field, kMax32, value);
    }
    // Past every byte equal to c; false at the line's end.
    bool SkipAll(char c) {
        while (at_ < end_ && *at_ == c) ++at_;
        return at_ < end_;
    }
    bool SkipNonBlanks() {
        while (at_ < end_ && *at_ != ' ') ++at_;
        return at_ < end_;
    }

private:
    const char* line_;
    const char* end_;
    const char* at_;
};

int64_t DateAndMinute(int64_t year, int month, int64_t day, int64_t hour, int64_t minute) {
    return ListDateToSeconds(year, month, day) + CalendarOffset() + hour * 3600 + minute * 60;
}

// A coarse check that ignores the month's length: February 30 passes, and ListDateToSeconds counts
// it on into March.
bool ValidDay(int64_t day) { return day >= 1 && day <= 31; }

// Facts separated by commas, then a tab and the name. In "+s120,r,\ta.txt" the fact "s120" sets
// the size to 120, "r" marks the entry as retrievable, and the tab makes the rest, "a.txt", the
// name. A line without a tab has no name and fails.
int ParseEplf(FtpListEntry& entry, const char* line, int32_t length) {
    const char* end = line + length;
    for (const char* fact = line + 1; fact < end;) {
        if (*fact == '\t') {
            entry.name = fact + 1;
            entry.nameLength = static_cast<int32_t>(end - fact - 1);
            return 1;
        }
        const char* stop = fact;
        while (stop < end && *stop != ',' && *stop != '\t') ++stop;
        // The value is what follows the fact's letter. An empty fact, as between two commas, has
        // no letter, so its length is held at 0 instead of wrapping below zero.
        const std::string_view value(fact + 1, static_cast<size_t>(stop - fact - (stop > fact ? 1 : 0)));
        int64_t number = 0;
        switch (*fact) {
        case '/': entry.tryCwd = 1; break;
        case 'r': entry.tryRetr = 1; break;
        case 's':
            if (ReadNumber(value, kMax64, number)) {
                entry.sizeType = 1;
                entry.size = number;
            }
            break;
        case 'm':
            // Half the range leaves headroom for the offset added below.
            if (ReadNumber(value, kMax64 / 2, number)) {
                entry.timeType = 1;
                entry.time = number + CalendarOffset();
            }
            break;
        case 'i':
            entry.idType = 1;
            entry.id = fact + 1;
            entry.idLength = static_cast<int32_t>(value.size());
            break;
        default: break;
        }
        // Steps over a comma but stops on a tab, so that the next round sees it and takes the
        // name.
        fact = stop < end && *stop == ',' ? stop + 1 : stop;
    }
    return 0;
}

// The word in step 7: a time of day ("9:05", "14:22") or a year.
bool ReadTimeOrYear(FtpListEntry& entry, std::string_view word, int month, int64_t day) {
    const bool shortTime = word.size() == 4 && word[1] == ':';
    const bool longTime = word.size() == 5 && word[2] == ':';
    // Length and colon position together decide: "9:05" and "14:22" are times, anything else must
    // be a plain number of at least four digits. A time comes without a year, which is then
    // guessed. The time type records the form: 2 for a date with a time of day, 3 for a date with
    // a year only.
    if (shortTime || longTime) {
        const size_t colon = shortTime ? 1 : 2;
        int64_t hour = 0;
        int64_t minute = 0;
        if (!ReadNumber(word.substr(0, colon), kMax32, hour) || !ReadNumber(word.substr(colon + 1), kMax32, minute))
            return false;
        entry.timeType = 2;
        entry.time = GuessListYear(month, day) + CalendarOffset() + hour * 3600 + minute * 60;
        return true;
    }
    int64_t year = 0;
    if (word.size() < 4 || !ReadNumber(word, kMax32, year)) return false;
    entry.timeType = 3;
    entry.time = ListDateToSeconds(year, month, day) + CalendarOffset();
    return true;
}

// Works through the columns word by word, with `step` naming the column expected next. In
// "-rw-r--r-- 1 ann staff 531 Jan 29 03:26 a.txt" the first three words are passed over, "staff"
// is tried as a size and fails, "531" is no month and becomes the size, then "Jan", "29" and
// "03:26" give the date, and the rest is the name.
int ParseUnix(FtpListEntry& entry, const char* line, int32_t length) {
    const char type = line[0];
    if (type == 'd' || type == 'l') entry.tryCwd = 1;
    if (type == '-' || type == 'l') entry.tryRetr = 1;

    int step = 1;
    int month = 0;
    int64_t day = 0;
    int64_t size = 0;
    bool sizeKnown = false;
    int32_t wordStart = 0;
    for (int32_t i = 1; i < length && step < 8; ++i) {
        // Acts only on the first blank after a word, so runs of blanks count as one separator.
        if (line[i] != ' ' || line[i - 1] == ' ') continue;
        const std::string_view word(line + wordStart, static_cast<size_t>(i - wordStart));
        switch (step) {
        case 1: step = 2; break;
        // A six-byte word starting with "f", such as "folder", fills the place of two columns.
        // Without the jump the month would be used up as a size and the line would fail.
        case 2: step = word.size() == 6 && word[0] == 'f' ? 4 : 3; break;
        case 3: step = 4; break;
        case 4:
            // Either the group or, in listings without one, already the size. A group name just
            // leaves the size unknown until the next word.
            sizeKnown = ReadNumber(word, kMax64, size);
            step = 5;
            break;
        case 5:
            if (int found = LookupMonth(word); found >= 0) {
                month = found;
                step = 6;
            } else {
                // Stays in this step until a month appears, so the last word before the month
                // decides the size.
                sizeKnown = ReadNumber(word, kMax64, size);
            }
            break;
        case 6:
            if (!ReadNumber(word, kMax32, day) || !ValidDay(day)) return 0;
            step = 7;
            break;
        case 7:
            if (!ReadTimeOrYear(entry, word, month, day)) return 0;
            // Starts exactly one blank after the time, so further blanks are kept as part of the
            // name.
            entry.name = line + i + 1;
            entry.nameLength = length - i - 1;
            step = 8;
            break;
        }
        wordStart = i + 1;
        while (wordStart < length && line[wordStart] == ' ') ++wordStart;
    }
    if (step != 8) return 0;
    if (sizeKnown) {
        entry.sizeType = 1;
        entry.size = size;
    }
    const std::string_view name = entry.Name();
    // A link is listed as "latest -> v2"; only "latest" is the name, so the length is cut at the
    // first arrow.
    if (type == 'l' && name.size() > 3) {
        if (size_t arrow = name.find(" -> "); arrow != std::string_view::npos)
            entry.nameLength = static_cast<int32_t>(arrow);
    }
    // NetWare lines put three more blanks before the name.
    if ((line[1] == ' ' || line[1] == '[') && entry.nameLength > 3 && std::memcmp(entry.name, "   ", 3) == 0) {
        entry.name += 3;
        entry.nameLength -= 3;
    }
    return 1;
}

int ParseVms(FtpListEntry& entry, const char* line, int32_t length) {
    // The result is used unchecked: ParseListLine calls this only for lines that contain a
    // semicolon.
    const char* semicolon = static_cast<const char*>(std::memchr(line, ';', static_cast<size_t>(length)));
    entry.name = line;
    entry.nameLength = static_cast<int32_t>(semicolon - line);
    // "DATA.DIR;1" becomes the directory "DATA". The length test keeps a bare ".DIR" from
    // shrinking to an empty name.
    if (entry.nameLength > 4 && std::memcmp(line + entry.nameLength - 4, ".DIR", 4) == 0) {
        entry.nameLength -= 4;
        entry.tryCwd = 1;
    } else {
        entry.tryRetr = 1;
    }
    LineScan scan(line, length);
    scan.MoveTo(semicolon);
    // The version, then the size field, which is not read.
    if (!scan.SkipNonBlanks() || !scan.SkipAll(' ') || !scan.SkipNonBlanks() || !scan.SkipAll(' ')) return 0;
    int64_t day = 0;
    int64_t year = 0;
    int64_t hour = 0;
    int64_t minute = 0;
    std::string_view monthName;
    if (!scan.Number("-", day) || !scan.SkipAll('-') || !scan.Field("-", monthName)) return 0;
    const int month = LookupMonth(monthName);
    if (month < 0 || !ValidDay(day)) return 0;
    if (!scan.SkipAll('-') || !scan.Number(" ", year) || !scan.SkipAll(' ') || !scan.Number(":", hour) ||
        !scan.SkipAll(':') || !scan.Number(": ", minute))
        return 0;
    // The minute may end at a colon or a blank, so seconds, if listed, are ignored.
    entry.timeType = 2;
    entry.time = DateAndMinute(year, month, day, hour, minute);
    return 1;
}

// For "03-15-24  01:30PM  2048 a.txt" this reads month 3, day 15, year 24 as 2024, hour 1 raised
// to 13, minute 30, size 2048, and the rest as the name.
int ParseDos(FtpListEntry& entry, const char* line, int32_t length) {
    LineScan scan(line, length);
    int64_t month = 0;
    int64_t day = 0;
    int64_t year = 0;
    int64_t hour = 0;
    int64_t minute = 0;
    if (!scan.Number("-", month) || !scan.SkipAll('-') || !scan.Number("-", day) || !scan.SkipAll('-') ||
        !scan.Number(" ", year))
        return 0;
    --month;
    if (month < 0 || month > 11 || !ValidDay(day)) return 0;
    // The order matters: 24 becomes 2024 and is then past the second test, 99 becomes 1999, and a
    // four-digit year passes both unchanged.
    if (year < 50) year += 2000;
    if (year < 1000) year += 1900;
    if (!scan.SkipAll(' ') || !scan.Number(":", hour) || !scan.SkipAll(':') || !scan.Number("AP", minute)) return 0;
    // Twelve has to become 0 before the afternoon is added: 12 AM is hour 0 and 12 PM is hour 12.
    if (hour == 12) hour = 0;
    if (scan.Peek() == 'P') hour += 12;
    scan.Skip();
    if (!scan.AtEnd() && scan.Peek() == 'M') scan.Skip();
    if (!scan.SkipAll(' ')) return 0;
    if (scan.Peek() == '<') {
        entry.tryCwd = 1;
        if (!scan.SkipNonBlanks()) return 0;
    } else {
        std::string_view field;
        if (!scan.Field(" ", field)) return 0;
        int64_t size = 0;
        // A size that is no number leaves the size unset, but the line still counts as a file.
        if (ReadNumber(field, kMax64, size)) {
            entry.sizeType = 1;
            entry.size = size;
        }
        entry.tryRetr = 1;
    }
    // The result is ignored on purpose here: at the end of the line the name is simply empty.
    scan.SkipAll(' ');
    const std::string_view name = scan.Rest();
    entry.name = name.data();
    entry.nameLength = static_cast<int32_t>(name.size());
    entry.timeType = 2;
    entry.time = DateAndMinute(year, static_cast<int>(month), day, hour, minute);
    return 1;
}

} // namespace

int LookupMonth(std::string_view word) {
    if (word.size() != 3) return -1;
    for (int month = 0; month < 12; ++month) {
        bool same = true;
        for (size_t i = 0; i < 3 && same; ++i) {
            const char lower = kMonths[month][i];
            // Capitals lie 32 below the small letters in ASCII, and each letter is compared by
            // itself, so "Jan", "JAN" and "jan" all match.
            same = word[i] == lower || word[i] == lower - 32;
        }
        if (same) return month;
    }
    return -1;
}

int64_t ListDateToSeconds(int64_t year, int month, int64_t day) {
    // Days from the civil date, counted in 400-year eras starting in March.
    year -= month < 2 ? 1 : 0;
    // Rounds down for negative years too, where plain division would round towards zero.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t shiftedMonth = month < 2 ? month + 10 : month - 2;
    // Counting from March puts the leap day at the end of the year, so one formula gives the days
    // before each month: 0 for March, 31 for April, 61 for May.
    const int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For January
    // 1, 1970 the era is 4 and the day of the era 135080, which gives exactly 0.
    return (era * 146097 + dayOfEra - 719468) * 86400;
}

int64_t GuessListYear(int month, int64_t day) {
    const int64_t year = CurrentListYear();
    const int64_t now = CurrentListTime();
    // Takes the first year that puts the date less than 350 days back. On January 10, 2024,
    // December 31 falls in 2023, while January 20, 2023 is 355 days back, so 2024 is taken, ten
    // days ahead. The long range also covers a process that runs on past the year it remembered.
    for (int64_t guess = year - 1; guess < year + 100; ++guess) {
        const int64_t t = ListDateToSeconds(guess, month, day);
        if (now - t < kYearGuessWindow) return t;
    }
    return 0;
}

int ParseListLine(FtpListEntry& entry, const char* line, int32_t length) {
    entry = FtpListEntry{};
    // Two bytes are the minimum because the Unix parser looks at the second one without a check of
    // its own.
    if (!line || length < 2) return 0;
    int result = 0;
    switch (line[0]) {
    case '+': result = ParseEplf(entry, line, length); break;
    case '-':
    case 'b':
    case 'c':
    case 'd':
    case 'l':
    case 'p':
    case 's': result = ParseUnix(entry, line, length); break;
    default:
        // The semicolon is tested before the digit, since a VMS file name may start with a digit
        // too.
        if (std::memchr(line, ';', static_cast<size_t>(length)))
            result = ParseVms(entry, line, length);
        else if (IsDigit(line[0]))
            result = ParseDos(entry, line, length);
        break;
    }
    // A line not understood leaves no half-filled entry behind.
    if (!result) entry = FtpListEntry{};
    return result;
}
