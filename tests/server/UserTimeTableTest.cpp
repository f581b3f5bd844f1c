/*
 * Checks the calendar helpers of the server clock and the table that keeps an amount of online
 * time for each name and day. The table tests hand kMarch1 to Load as the current day, so their
 * results don't depend on the real date. Stored lines, a name followed by pairs of date and
 * amount, go in through Load and change through Add and MoveToDay. The outcome is read back as
 * text with Format, or as numbers with Today and Week.
 */
#include "server/ServerClock.h"
#include "server/UserTimeTable.h"
#include "support/ScopedTimeZone.h"

#include <gtest/gtest.h>

namespace {

// With this as the current day, the seven days kept run from 23.02.2015 to 01.03.2015, across the
// end of a month.
const int64_t kMarch1 = CalendarDayNumber(2015, 3, 1);

int64_t Today(const UserTimeTable& table, const std::string& key) {
    // Both start at 0, so a name for which GetOnlineTime sets nothing reads as 0.
    int64_t today = 0, week = 0;
    table.GetOnlineTime(key, today, week);
    return today;
}

int64_t Week(const UserTimeTable& table, const std::string& key) {
    int64_t today = 0, week = 0;
    table.GetOnlineTime(key, today, week);
    return week;
}

} // namespace

TEST(ServerClock, CalendarDaysAndDateTexts) {
    EXPECT_EQ(CalendarDayNumber(1970, 1, 1), 0);
    EXPECT_EQ(CalendarDayNumber(2015, 3, 1) - CalendarDayNumber(2015, 2, 28), 1);
    // 2016 is a leap year, so 29 February lies between the two dates.
    EXPECT_EQ(CalendarDayNumber(2016, 3, 1) - CalendarDayNumber(2016, 2, 28), 2);
    EXPECT_EQ(FormatDayNumber(kMarch1), "01.03.2015");
    EXPECT_EQ(FormatDayNumber(CalendarDayNumber(1999, 12, 31)), "31.12.1999");
    EXPECT_EQ(UserTimeTable::ParseDate("27.02.2015"), kMarch1 - 2);
}

// LocalSecondsOf must answer what mktime answers, in zones with and without
// daylight saving, around their changes (a skipped hour, a doubled hour) and
// for fields mktime carries over (the 31st of a short month, a leap second).
TEST(ServerClock, LocalSecondsAsMktimeAnswers) {
    struct Time {
        int year, month, day, hour, minute, second;
    };
    // In the Central European zone 02:30 doesn't exist on 31.03.2024 and comes twice on
    // 27.10.2024; 10.03. and 03.11.2024 do the same for 02:30 and 01:30 in the US Eastern zone. In
    // UTC, 03:14:08 on 19.01.2038 is the first second that no longer fits a signed 32-bit count.
    const Time times[] = {
        {2026, 12, 14, 10, 0, 0},  {1996, 7, 17, 2, 44, 25}, {2024, 3, 31, 1, 59, 59}, {2024, 3, 31, 2, 30, 0},
        {2024, 3, 31, 3, 0, 0},    {2024, 10, 27, 2, 30, 0}, {2024, 10, 27, 3, 0, 0},  {2024, 10, 27, 1, 59, 59},
        {2024, 3, 10, 2, 30, 0},   {2024, 11, 3, 1, 30, 0},  {2023, 2, 31, 12, 0, 0},  {2016, 12, 31, 23, 59, 60},
        {1970, 1, 1, 0, 0, 0},     {2038, 1, 19, 3, 14, 8},  {2100, 6, 1, 12, 0, 0},
    };
    // POSIX zone texts count hours west of Greenwich as positive, so "-5:30" lies east of it. The
    // last zone shifts by half an hour and has its summer time across the turn of the year.
    for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30",
                             "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"}) {
        ScopedTimeZone pinned(zone);
        for (const Time& t : times) {
            SCOPED_TRACE(std::string(zone) + " " + std::to_string(t.year) + "-" + std::to_string(t.month) + "-" +
                         std::to_string(t.day) + " " + std::to_string(t.hour) + ":" + std::to_string(t.minute) +
                         ":" + std::to_string(t.second));
            std::tm fields{};
            fields.tm_year = t.year - 1900;
            fields.tm_mon = t.month - 1;
            fields.tm_mday = t.day;
            fields.tm_hour = t.hour;
            fields.tm_min = t.minute;
            fields.tm_sec = t.second;
            // mktime rewrites the fields it is given, so it gets a copy. The copy leaves the
            // daylight-saving question open with -1, whereas fields keeps 0; LocalSecondsOf has to
            // find the right offset in spite of that 0.
            std::tm asked = fields;
            asked.tm_isdst = -1;
            EXPECT_EQ(LocalSecondsOf(fields), std::mktime(&asked));
        }
    }
}

TEST(UserTimeTable, StoredFormatRoundTrip) {
    UserTimeTable table;
    table.Load({"guest,01.03.2015,3600,27.02.2015,120", "10.0.0.7,28.02.2015,60"}, kMarch1);
    EXPECT_EQ(table.Format(), "guest,01.03.2015,3600,27.02.2015,120\r\n10.0.0.7,28.02.2015,60\r\n");
    EXPECT_EQ(Today(table, "guest"), 3600);
    // The week includes today: 3600 + 120 = 3720.
    EXPECT_EQ(Week(table, "guest"), 3720);
    EXPECT_EQ(Today(table, "10.0.0.7"), 0);
    EXPECT_EQ(Week(table, "10.0.0.7"), 60);
    EXPECT_EQ(Week(table, "Guest"), 0) << "names compare with letter case";
}

TEST(UserTimeTable, LoadingKeepsOnlyTheLastSevenDays) {
    // The first date decides whether a line stays, and later pairs are then judged one by one. A
    // first date that is unreadable or has no amount drops the line, but an unreadable amount
    // counts as 0.
    struct Case {
        const char* line;
        const char* stored; // nullptr: the line is dropped
    } cases[] = {
        {"a,01.03.2015,10", "a,01.03.2015,10"},
        // First day seven days ago: the whole line goes, younger days included.
        {"a,22.02.2015,10,01.03.2015,5", nullptr},
        // First day three days ago: every day of the week is kept, older ones dropped.
        {"a,26.02.2015,10,23.02.2015,20,22.02.2015,30", "a,26.02.2015,10,23.02.2015,20"},
        // A future day is dropped, the line stays.
        {"a,02.03.2015,10,28.02.2015,7", "a,28.02.2015,7"},
        {"a,01.03.2015", nullptr},
        {"a", nullptr},
        {"", nullptr},
        {"a,01.03.2015,abc", "a,01.03.2015,0"},
        {"a,xx,10", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        UserTimeTable table;
        table.Load({c.line}, kMarch1);
        EXPECT_EQ(table.Format(), c.stored ? std::string(c.stored) + "\r\n" : "");
    }
}

TEST(UserTimeTable, DuplicateNamesUseTheFirst) {
    UserTimeTable table;
    table.Load({"a,01.03.2015,10", "a,01.03.2015,20"}, kMarch1);
    table.Add("a", 5);
    // Add reaches the first entry alone, 10 + 5 = 15; the second stays in the table and is written
    // back unchanged.
    EXPECT_EQ(table.Format(), "a,01.03.2015,15\r\na,01.03.2015,20\r\n");
}

TEST(UserTimeTable, AddingMakesTodaysSlotAndEntry) {
    UserTimeTable table;
    // Loading an empty list still sets the current day, which gives the new entry its date.
    table.Load({}, kMarch1);
    table.Add("new", 30);
    table.Add("new", 12);
    EXPECT_EQ(table.Format(), "new,01.03.2015,42\r\n");
}

TEST(UserTimeTable, MovingOnKeepsEachDayWithItsDate) {
    UserTimeTable table;
    table.Load({"a,01.03.2015,10,27.02.2015,20"}, kMarch1);
    table.MoveToDay(kMarch1 + 1);
    // The 10 of 1 March now belongs to yesterday: it leaves today's figure but stays in the week,
    // 10 + 20 = 30.
    EXPECT_EQ(Today(table, "a"), 0);
    EXPECT_EQ(Week(table, "a"), 30);
    EXPECT_EQ(table.Format(), "a,01.03.2015,10,27.02.2015,20\r\n");
    // Several days at once, as after a suspended machine: only what is still in the week remains.
    table.MoveToDay(kMarch1 + 6);
    // On 7 March the entry of 1 March is six days old and stays, while that of 27 February is
    // eight days old and goes.
    EXPECT_EQ(table.Format(), "a,01.03.2015,10\r\n");
    table.MoveToDay(kMarch1 + 7);
    // A name whose days have all run out stays in the table and is written alone. Load drops such
    // a line, as the case "a" above shows.
    EXPECT_EQ(table.Format(), "a\r\n");
}

TEST(UserTimeTable, CommaInANameSurvivesTheFile) {
    UserTimeTable table;
    table.Load({}, kMarch1);
    table.Add("a,b", 5);
    std::string stored = table.Format();
    UserTimeTable reloaded;
    // Load takes lines without their ending, so the two characters \r\n that Format appends are
    // cut off.
    reloaded.Load({stored.substr(0, stored.size() - 2)}, kMarch1);
    EXPECT_EQ(Today(reloaded, "a,b"), 5);
}
