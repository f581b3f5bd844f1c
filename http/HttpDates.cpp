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

// Every answer's head carries the date and most a file's time, the same ones
// for many heads in a row: each thread keeps the last two it wrote.
const std::string& FormatHttpDate(int64_t time) {
    struct Formatted {
        int64_t time = INT64_MIN;
        std::string text;
    };
    thread_local Formatted kept[2];
    thread_local int older = 0;
    for (const Formatted& formatted : kept)
        if (formatted.time == time) return formatted.text;
    const std::tm f = UtcFields(time);
    char text[kMaxHttpDate + 1];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", EnglishDayName(f.tm_wday), f.tm_mday,
                  EnglishMonthName(f.tm_mon), f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec);
    Formatted& slot = kept[older];
    older = 1 - older;
    slot.time = time;
    slot.text.assign(text);
    return slot.text;
}
