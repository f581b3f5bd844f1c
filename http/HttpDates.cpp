#include "http/HttpDates.h"

#include "server/CServerFunktion.h"
#include "server/ServerClock.h"

#include <cstdio>
#include <ctime>

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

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
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[f.tm_wday % 7], f.tm_mday,
                  kMonths[f.tm_mon % 12], f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec);
    return text;
}

std::string AccessLogTime() {
    const std::tm f = LocalTimeOf(ServerTimeNow());
    char text[128];
    std::snprintf(text, sizeof text, "[%02d/%s/%04d:%02d:%02d:%02d %s]", f.tm_mday, kMonths[f.tm_mon % 12],
                  f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec, CServerFunktion::TimeZoneSuffix().c_str());
    return text;
}
