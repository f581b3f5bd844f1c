#include "server/SchedulerClock.h"

#include <chrono>

int64_t SchedulerClock::MonotonicSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t SchedulerClock::UnixTime() { return static_cast<int64_t>(std::time(nullptr)); }

std::tm SchedulerClock::LocalTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

SchedulerClock& SchedulerClock::System() {
    static SchedulerClock clock;
    return clock;
}
