#include "foundation/CTimer.h"

#include "platform/Clocks.h"

#include <algorithm>
#include <chrono>

CTimer::TimePoint CTimer::Now() { return platform::SteadyNow(); }

int64_t CTimer::SecondsOf(TimePoint moment) {
    using namespace std::chrono;
    return duration_cast<seconds>(moment.time_since_epoch()).count();
}

std::chrono::steady_clock::time_point CTimer::ExpiresAt() const {
    using namespace std::chrono;
    // Ten years stand for "never" and keep the sum clear of overflow.
    constexpr uint64_t kLongest = 10ull * 365 * 24 * 3600;
    const int64_t due = start_ + static_cast<int64_t>(std::min(timeout_, kLongest)) + 1;
    // On the platform's steady clock, as every deadline the engine waits for.
    return steady_clock::time_point(duration_cast<steady_clock::duration>(seconds(due)));
}
