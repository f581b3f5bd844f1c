#pragma once
// Wall-clock seconds and local calendar days for the rules that depend on the
// time of day: user rights, online time, the login guard and the host-name
// cache. The clock can be replaced, so those rules can be driven through days
// and time-outs without waiting; it is the platform's wall clock, so file ages
// follow it too. Local time always comes from the system's time-zone rules,
// never from the locale.
#include <cstdint>
#include <ctime>
#include <string>

using ServerTimeSource = int64_t (*)();

// Seconds since 1970 from the installed source (the system clock by default).
int64_t ServerTimeNow();
// Installs another source; nullptr restores the system clock.
void SetServerTimeSource(ServerTimeSource source);

// Broken-down local time of a moment.
std::tm LocalTimeOf(int64_t seconds);
// The moment of a local calendar time, as std::mktime answers it with
// tm_isdst -1, in the zone as last loaded: mktime looks at the zone file
// again at every call (a path walk when TZ is unset), which a sync that
// dates thousands of messages pays thousands of times.
std::time_t LocalSecondsOf(const std::tm& local);
// Consecutive numbers for calendar days (1970-01-01 is 0), so that day
// differences stay whole across daylight-saving changes.
int64_t CalendarDayNumber(int year, int month, int day);
// The local calendar day of a moment.
int64_t LocalDayNumber(int64_t seconds);
// "dd.mm.yyyy" of a calendar day number.
std::string FormatDayNumber(int64_t dayNumber);
