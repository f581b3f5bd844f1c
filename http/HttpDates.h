#pragma once
// Dates of the web server's heads and access log. Day and month names are our
// own English ones, never the locale's. Time values are seconds since 1970 UTC.
#include <cstdint>
#include <ctime>
#include <string>

// "Sun, 06 Nov 1994 08:49:37 GMT" for the UTC time of the value.
std::string FormatHttpDate(int64_t time);

// A date as mail heads and HTTP write it: a weekday name, a comma, then day,
// month name, four-digit year and hours:minutes:seconds separated by blanks;
// or day, month name and year joined by '-', a blank and the time. A zone
// after it is ignored and the fields are read as UTC. False for anything else.
bool ParseHttpDate(const std::string& text, int64_t& time);

// The access log's time: "[10/Oct/2000:13:55:36 +0200]" in local time.
std::string AccessLogTime(int64_t time);

// The offset of local time from UTC at that moment: "+0200", "-0330".
std::string TimeZoneSuffix(int64_t time);
