#pragma once
// One line of an FTP directory listing, understood. Servers write LIST
// output in whatever form they like; four forms are read: EPLF fact lines
// ("+i8388621.48594,m825718503,r,s280,\tdjb.html"), UNIX long listings (with
// the NetWare variant and the one without owner and group), MultiNet/VMS
// lines and MS-DOS lines. Anything else is skipped.
#include <cstdint>
#include <string_view>

struct FtpListEntry {
    // The name and the identifier point into the listing text: an entry is
    // valid only as long as that text.
    const char* name = nullptr;
    int32_t nameLength = 0;
    // The entry may be a directory / a file (a link may be either).
    int32_t tryCwd = 0;
    int32_t tryRetr = 0;
    // 1 when the size is known in bytes.
    int32_t sizeType = 0;
    int64_t size = 0;
    // 0 unknown, 1 exact (EPLF), 2 date and minute as shown, 3 date only.
    int32_t timeType = 0;
    // Seconds since 1970-01-01 00:00 UTC, the server's wall-clock time taken as UTC.
    int64_t time = 0;
    // 1 when the line carries an identifier (EPLF "i" fact).
    int32_t idType = 0;
    const char* id = nullptr;
    int32_t idLength = 0;

    std::string_view Name() const { return {name, static_cast<size_t>(nameLength)}; }
    std::string_view Id() const { return {id, static_cast<size_t>(idLength)}; }
};

// 1 when the line (without CR or LF) was understood and the entry filled, else 0.
int ParseListLine(FtpListEntry& entry, const char* line, int32_t length);

// The month of a three-letter English name in either case ("Feb", "FEB"):
// 0 to 11, or -1.
int LookupMonth(std::string_view word);
// Seconds from 1970-01-01 to the date (month 0 to 11, day from 1) in the
// proleptic Gregorian calendar.
int64_t ListDateToSeconds(int64_t year, int month, int64_t day);
// For listings that show a time of day instead of a year: the date in the
// first year from last year on that lies less than 350 days before now (or
// after it), as ListDateToSeconds gives it; 0 when none does.
int64_t GuessListYear(int month, int64_t day);
