#include "server/ServerClock.h"

#include "platform/Clocks.h"

#include <cstdio>

int64_t ServerTimeNow() { return platform::WallSeconds(); }

void SetServerTimeSource(ServerTimeSource source) { platform::SetWallClockSource(source); }

std::tm LocalTimeOf(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

namespace {

bool SameCalendarTime(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

} // namespace

std::time_t LocalSecondsOf(const std::tm& local) {
    constexpr int64_t kDay = 24 * 60 * 60;
    std::tm fields = local;
    const std::time_t asUtc = timegm(&fields);
    // The zone's offset a day either side of the time: the same unless its
    // offset changes near it. Then the time names one moment, which must
    // give the same fields back (out-of-range fields do not); anything else
    // (a skipped or doubled hour, a carried field) is mktime's to settle.
    const long offset = LocalTimeOf(asUtc - kDay).tm_gmtoff;
    if (asUtc != -1 && offset == LocalTimeOf(asUtc + kDay).tm_gmtoff) {
        const std::time_t moment = asUtc - offset;
        if (SameCalendarTime(LocalTimeOf(moment), local)) return moment;
    }
    fields = local;
    fields.tm_isdst = -1;
    return std::mktime(&fields);
}

// Days from civil (proleptic Gregorian calendar).
int64_t CalendarDayNumber(int year, int month, int day) {
    const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

int64_t LocalDayNumber(int64_t seconds) {
    const std::tm local = LocalTimeOf(seconds);
    return CalendarDayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::string FormatDayNumber(int64_t dayNumber) {
    // Civil from days, the inverse of CalendarDayNumber.
    const int64_t z = dayNumber + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[32];
    std::snprintf(text, sizeof text, "%02i.%02i.%lli", day, month, static_cast<long long>(year));
    return text;
}
