#include "http/HttpDates.h"

#include "server/EnglishDates.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

std::tm UtcFields(int64_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm fields{};
    gmtime_r(&t, &fields);
    return fields;
}

} // namespace

// Every answer's head carries the date, and most heads of a second carry the
// same one: each thread keeps the last it wrote.
std::string FormatHttpDate(int64_t time) {
    thread_local int64_t lastTime = INT64_MIN;
    thread_local std::string lastText;
    if (time == lastTime) return lastText;
    const std::tm f = UtcFields(time);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", EnglishDayName(f.tm_wday), f.tm_mday,
                  EnglishMonthName(f.tm_mon), f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec);
    lastText = text;
    lastTime = time;
    return lastText;
}
