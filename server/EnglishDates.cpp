#include "server/EnglishDates.h"

#include "foundation/StepActivity.h"
#include "platform/Clocks.h"
#include "server/ServerClock.h"

#include <cstdint>
#include <cstdio>

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int Wrapped(int value, int count) { return ((value % count) + count) % count; }

} // namespace

const char* EnglishMonthName(int month) { return kMonths[Wrapped(month, 12)]; }

const char* EnglishDayName(int weekday) { return kDays[Wrapped(weekday, 7)]; }

std::string ZoneOffset(const std::tm& local) {
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    char text[40];
    std::snprintf(text, sizeof text, "%c%02li%02li", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
    return text;
}

std::string MailDate(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[128];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %s", EnglishDayName(local.tm_wday),
                  local.tm_mday, EnglishMonthName(local.tm_mon), local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, ZoneOffset(local).c_str());
    return text;
}

// Every request of a busy server logs one, many in the same second: each
// thread keeps the last text it made. The moment and its offset from UTC fix
// the local fields, so a changed zone is never served an old text; the
// offset comes from localtime_r, which reads the zone under the C library's
// own lock (the zone's globals may be set by another thread meanwhile).
const std::string& AccessLogTime() {
    struct Formatted {
        int64_t time = INT64_MIN;
        long offset = 0;
        std::string text;
    };
    thread_local Formatted kept;
    const int64_t now = platform::WallSecondsInRun(StepActivity::CurrentRun());
    const std::tm f = LocalTimeOf(now);
    if (kept.time == now && kept.offset == f.tm_gmtoff) return kept.text;
    char text[128];
    std::snprintf(text, sizeof text, "[%02d/%s/%04d:%02d:%02d:%02d %s]", f.tm_mday, EnglishMonthName(f.tm_mon),
                  f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec, ZoneOffset(f).c_str());
    kept.time = now;
    kept.offset = f.tm_gmtoff;
    kept.text.assign(text);
    return kept.text;
}

std::string EnglishLogTime() {
    const std::tm f = LocalTimeOf(ServerTimeNow());
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %d", EnglishDayName(f.tm_wday),
                  EnglishMonthName(f.tm_mon), f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, f.tm_year + 1900);
    return text;
}
