/*
 * UnixTime and LocalTime read the same wall clock, while MonotonicSeconds counts on the steady
 * clock.
 */
#include "server/SchedulerClock.h"

#include "platform/Clocks.h"

#include <chrono>

int64_t SchedulerClock::MonotonicSeconds() {
    using namespace std::chrono;
    // The cast drops the fraction, so 5.9 s reads as 5.
    return duration_cast<seconds>(platform::SteadyNow().time_since_epoch()).count();
}

int64_t SchedulerClock::UnixTime() { return platform::WallSeconds(); }

std::tm SchedulerClock::LocalTime() {
    std::time_t now = static_cast<std::time_t>(platform::WallSeconds());
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

SchedulerClock& SchedulerClock::System() {
    static SchedulerClock clock;
    return clock;
}
