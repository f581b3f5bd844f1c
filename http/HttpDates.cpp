#include "http/HttpDates.h"

#include "server/EnglishDates.h"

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

std::string FormatHttpDate(int64_t time) {
    const std::tm f = UtcFields(time);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", EnglishDayName(f.tm_wday), f.tm_mday,
                  EnglishMonthName(f.tm_mon), f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec);
    return text;
}
