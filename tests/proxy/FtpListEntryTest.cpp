/*
 * Checks ParseListLine, which turns one line of an FTP directory listing into an entry with name,
 * size and time, along with the month and date helpers LookupMonth and ListDateToSeconds. Parse
 * runs a line through it and keeps the text next to the entry, while Utc works out expected times
 * separately through the C library. Some tests cover lines that must be read, others those that
 * must be skipped or lose only their size.
 */
#include "proxy/FtpListEntry.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

struct Parsed {
    int result = 0;
    FtpListEntry entry;
    std::string line; // keeps the text the entry points into
};

// The line is copied into the result before it is parsed, so parsing runs on that copy and not on
// the argument, which may be a temporary.
Parsed Parse(const std::string& line) {
    Parsed parsed;
    parsed.line = line;
    parsed.result = ParseListLine(parsed.entry, parsed.line.data(), static_cast<int32_t>(parsed.line.size()));
    return parsed;
}

// Takes the month as 1 to 12, unlike ListDateToSeconds, which counts from 0. timegm reads the
// fields as UTC, so the expected values don't depend on the machine's time zone.
int64_t Utc(int year, int month, int day, int hour = 0, int minute = 0) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    return static_cast<int64_t>(timegm(&fields));
}

TEST(FtpListEntry, ReadsTheFourListingForms) {
    struct Case {
        const char* name;
        std::string line;
        std::string entryName;
        // tryCwd and tryRetr say whether the name may be entered or fetched; a link sets both,
        // since the line doesn't tell what it leads to. sizeType is 0 where no size is reported:
        // the 4 in the VMS file's line, for one, is not taken as a byte count.
        int tryCwd, tryRetr, sizeType;
        int64_t size;
        // In these rows 1 marks a time given in seconds, 2 a date with hour and minute, and 3 a
        // date without a time of day.
        int timeType;
        int64_t time;
    };
    // Some rows turn on a conversion: the two-digit years 99 and 04 become 1999 and 2004, 07:45PM
    // becomes 19:45 and 12:05AM becomes 0:05. VMS names lose their version, and a directory its
    // ".DIR" as well.
    const Case cases[] = {
        {"EPLF file", "+i17.42,m1000000000,r,s1234,\tnotes.txt", "notes.txt", 0, 1, 1, 1234, 1, 1000000000},
        {"EPLF directory", "+m1000000000,/,\tarchive", "archive", 1, 0, 0, 0, 1, 1000000000},
        {"UNIX folder marker without owner and group",
         "drwxrwxrwx               folder        3 Mar 15  2001 shared", "shared", 1, 0, 1, 3, 3, Utc(2001, 3, 15)},
        {"UNIX year with inner blanks kept in the name", "-rw-r--r--   1 anna staff 77 Dec 31  1999 a  b", "a  b", 0, 1, 1,
         77, 3, Utc(1999, 12, 31)},
        {"UNIX link", "lrwxrwxrwx   1 anna  staff  9 Apr 02 2003 docs -> share/doc", "docs", 1, 1, 1, 9, 3,
         Utc(2003, 4, 2)},
        {"NetWare", "d [RWCEAFMS] admin    512   Oct 09  2002    public", "public", 1, 0, 1, 512, 3, Utc(2002, 10, 9)},
        {"VMS file", "REPORT.TXT;3        4 12-MAR-2003 09:15 [USER] (RWED,RWED,RE,)", "REPORT.TXT", 0, 1, 0, 0, 2,
         Utc(2003, 3, 12, 9, 15)},
        {"VMS directory", "SOURCES.DIR;1       1  5-JUN-2002 16:40 [USER] (RWE,RWE,RE,RE)", "SOURCES", 1, 0, 0, 0, 2,
         Utc(2002, 6, 5, 16, 40)},
        {"DOS directory", "11-03-04  07:45PM       <DIR>          images", "images", 1, 0, 0, 0, 2,
         Utc(2004, 11, 3, 19, 45)},
        {"DOS file after midnight", "02-28-99  12:05AM                 2048 setup.log", "setup.log", 0, 1, 1, 2048, 2,
         Utc(1999, 2, 28, 0, 5)},
        {"DOS noon stays noon", "01-02-03  12:30PM                 1 x", "x", 0, 1, 1, 1, 2, Utc(2003, 1, 2, 12, 30)},
    };
    for (const Case& c : cases) {
        const Parsed parsed = Parse(c.line);
        ASSERT_EQ(parsed.result, 1) << c.name;
        const FtpListEntry& e = parsed.entry;
        EXPECT_EQ(std::string(e.Name()), c.entryName) << c.name;
        EXPECT_EQ(e.tryCwd, c.tryCwd) << c.name;
        EXPECT_EQ(e.tryRetr, c.tryRetr) << c.name;
        EXPECT_EQ(e.sizeType, c.sizeType) << c.name;
        EXPECT_EQ(e.size, c.size) << c.name;
        EXPECT_EQ(e.timeType, c.timeType) << c.name;
        EXPECT_EQ(e.time, c.time) << c.name;
    }
    // Takes the first row by its position, so the EPLF file has to stay at the head of the table.
    // Its "i17.42" becomes the identifier without the leading letter.
    const Parsed eplf = Parse(cases[0].line);
    EXPECT_EQ(eplf.entry.idType, 1);
    EXPECT_EQ(std::string(eplf.entry.Id()), "17.42");
}

TEST(FtpListEntry, ATimeOfDayTakesTheYearThatPutsTheDateWithinTheLastYear) {
    const Parsed parsed = Parse("-rw-r--r--   1 anna     staff        812 Feb 03 11:20 index.txt");
    ASSERT_EQ(parsed.result, 1);
    EXPECT_EQ(parsed.entry.timeType, 2);
    EXPECT_EQ(parsed.entry.size, 812);
    EXPECT_EQ(std::string(parsed.entry.Name()), "index.txt");
    // Taking off 11:20, or 40,800 seconds, leaves midnight UTC of the date. The line gives no
    // year, so the checks below work from the current time.
    const int64_t date = parsed.entry.time - (11 * 3600 + 20 * 60);
    const std::time_t shown = static_cast<std::time_t>(date);
    std::tm fields{};
    gmtime_r(&shown, &fields);
    EXPECT_EQ(fields.tm_mon, 1);
    EXPECT_EQ(fields.tm_mday, 3);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // 350 days is the dividing line. On 10 January 2004, 3 February 2003 is 341 days old and is
    // taken; on 25 January it is 356 days old, so the entry moves to 3 February 2004, a few days
    // ahead. The age is then negative, which this check allows.
    EXPECT_LT(now - date, 350 * 86400);
    // A year earlier would already lie too far back.
    EXPECT_GE(now - ListDateToSeconds(fields.tm_year + 1900 - 1, 1, 3), 350 * 86400);
}

TEST(FtpListEntry, LinesOfNoKnownFormOrWithBadFieldsAreSkipped) {
    // From the EPLF row on, each line is a known form with one thing wrong, so a failure points to
    // the check that let it through.
    const char* const lines[] = {
        "total 14",
        "x",
        "",
        "hello world",
        "+r,s12",                                                           // EPLF without a TAB
        "-rw-r--r--   1 anna staff 812 Feb 03 1:2 index.txt",               // 3-character seventh word
        "-rw-r--r--   1 anna staff 812 Feb 03 11:20",                       // nothing after the time
        "-rw-r--r--   1 anna staff 812 Feb 0x 11:20 a",                     // day not a number
        "-rw-r--r--   1 anna staff 812 Feb 03 1x:20 a",                     // hour not a number
        "-rw-r--r--   1 anna staff 812 Feb 99 2001 a",                      // no such day
        "FILE.TXT;1  4 12-XYZ-2003 09:15 [USER]",                           // VMS month unknown
        "FILE.TXT;1  4 12-MAR-2003",                                        // VMS line ends in the date
        "13-03-04  07:45PM       <DIR>          images",                   // DOS month 13
        "11-03-04  07:45PM",                                                // DOS line ends after the time
        "99999999999999999999-03-04  07:45PM  1 x",                         // overflowing number
    };
    for (const char* line : lines) {
        const Parsed parsed = Parse(line);
        EXPECT_EQ(parsed.result, 0) << line;
        // The name stays null even when the fault shows up late in the line, so a half-read entry
        // can't pass for a usable one.
        EXPECT_EQ(parsed.entry.name, nullptr) << line;
    }
}

TEST(FtpListEntry, SizesAreReadAsDigitsOnlyAndCannotOverflow) {
    // A size field that is no number leaves the size unknown instead of a
    // value made of letters.
    const Parsed letters = Parse("-rw-r--r--   1 anna staff 8x2 Feb 03 2001 a");
    // Unlike a bad date, a bad size doesn't cost the entry: the line is still accepted.
    ASSERT_EQ(letters.result, 1);
    EXPECT_EQ(letters.entry.sizeType, 0);
    // This run of nines exceeds the largest signed 64-bit value, about 9.2e18, and counts as
    // unknown rather than wrapping round.
    const Parsed huge = Parse("-rw-r--r--   1 anna staff 99999999999999999999 Feb 03 2001 a");
    ASSERT_EQ(huge.result, 1);
    EXPECT_EQ(huge.entry.sizeType, 0);
    // More than 2^32, so a size cut to 32 bits would show here.
    const Parsed big = Parse("-rw-r--r--   1 anna staff 9000000000 Feb 03 2001 a");
    EXPECT_EQ(big.entry.size, 9000000000LL);
    // A date after 2038 is no negative time.
    const Parsed later = Parse("-rw-r--r--   1 anna staff 1 Feb 03 2040 a");
    EXPECT_EQ(later.entry.time, Utc(2040, 2, 3));
}

TEST(FtpListEntry, MonthNamesAndDates) {
    EXPECT_EQ(LookupMonth("jan"), 0);
    EXPECT_EQ(LookupMonth("DEC"), 11);
    EXPECT_EQ(LookupMonth("Sep"), 8);
    // Exactly three letters are needed; a longer form isn't cut down to its start.
    EXPECT_EQ(LookupMonth("sept"), -1);
    EXPECT_EQ(LookupMonth("j@n"), -1);
    EXPECT_EQ(ListDateToSeconds(1970, 0, 1), 0);
    // The year 2000 is a leap year although it divides by 100, because it also divides by 400.
    EXPECT_EQ(ListDateToSeconds(2000, 1, 29), Utc(2000, 2, 29));
    // Days before 1970 come out negative and are valid results, not errors.
    EXPECT_EQ(ListDateToSeconds(1969, 11, 31), -86400);
}

} // namespace
