#pragma once
// A settable clock and a fixed time zone for tests of the rules that depend on
// the time of day, and a bare service to reach the service base's helpers.
#include "server/CServerFunktion.h"
#include "support/IdleService.h"
#include "server/ServerClock.h"
#include "support/ScopedTimeZone.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

// Installs a clock that only moves when told; restores the system clock at the end.
class FakeClock {
public:
    explicit FakeClock(int64_t start = 1'000'000'000) {
        Now() = start;
        SetServerTimeSource([] { return Now().load(); });
    }
    ~FakeClock() { SetServerTimeSource(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void Set(int64_t seconds) { Now() = seconds; }
    void Advance(int64_t seconds) { Now() += seconds; }
    int64_t Get() const { return Now(); }

private:
    static std::atomic<int64_t>& Now() {
        static std::atomic<int64_t> now{0};
        return now;
    }
};

// Central European time with its daylight-saving rule.
inline constexpr const char* kBerlinZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Seconds since 1970 of a local time.
inline int64_t LocalTime(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return std::mktime(&fields);
}

// A service with nothing to do, for the helpers of the service base.
