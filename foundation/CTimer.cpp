#include "foundation/CTimer.h"

#include "platform/Clocks.h"

#include <algorithm>
#include <chrono>

int64_t CTimer::NowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(platform::SteadyNow().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point CTimer::ExpiresAt() const {
    using namespace std::chrono;
    // Ten years stand for "never" and keep the sum clear of overflow.
    constexpr uint64_t kLongest = 10ull * 365 * 24 * 3600;
    const int64_t due = start_ + static_cast<int64_t>(std::min(timeout_, kLongest)) + 1;
    const steady_clock::time_point expiry(duration_cast<steady_clock::duration>(seconds(due)));
    // The waits that use this moment run on the system's steady clock: a
    // replaced clock's remaining time is carried over to it. Read in this
    // order, the system's own clock gives a moment never before `expiry`, so
    // a wait can't wake just short of it and spin.
    const steady_clock::time_point ours = platform::SteadyNow();
    const steady_clock::time_point system = steady_clock::now();
    return system + (expiry - ours);
}
