#pragma once
// English day and month names for logs, listings and protocol dates, the same
// whatever the locale, and the access-log time stamp every service writes.
#include <ctime>
#include <string>

// "Jan" to "Dec" for 0 to 11 (taken modulo 12).
const char* EnglishMonthName(int month);
// "Sun" to "Sat" for 0 to 6 (taken modulo 7).
const char* EnglishDayName(int weekday);

// The offset from UTC of a local time, as "+0200" or "-0530".
std::string ZoneOffset(const std::tm& local);

// A time as a mail header date in local time with the offset from UTC:
// "Tue, 15 Dec 2026 09:00:00 +0100".
std::string MailDate(std::time_t when);

// The server clock's now in local time with the offset from UTC:
// "[10/Oct/2000:13:55:36 +0200]". The text is the calling thread's own and
// stays as it is until its next call: use it at once or copy it.
const std::string& AccessLogTime();

// The server clock's now in local time as "Wed Jun 30 21:49:08 1993" with
// days of two digits ("Wed Jun 03 ..."), for the FTP and TFTP logs.
std::string EnglishLogTime();
