#include "platform/Clocks.h"

#include <atomic>

namespace platform {

namespace {

int64_t SystemSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point SystemSteady() { return std::chrono::steady_clock::now(); }

std::atomic<WallClockSource> s_Wall{&SystemSeconds};
std::atomic<SteadyClockSource> s_Steady{&SystemSteady};

} // namespace

int64_t WallSeconds() { return s_Wall.load()(); }

void SetWallClockSource(WallClockSource source) { s_Wall = source ? source : &SystemSeconds; }

int64_t WallMilliseconds() {
    using namespace std::chrono;
    const WallClockSource source = s_Wall.load();
    if (source == &SystemSeconds) return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return source() * 1000;
}

std::chrono::steady_clock::time_point SteadyNow() { return s_Steady.load()(); }

void SetSteadyClockSource(SteadyClockSource source) { s_Steady = source ? source : &SystemSteady; }

std::chrono::steady_clock::time_point SystemSteadyFor(std::chrono::steady_clock::time_point moment) {
    // Read in this order, the system's clock gives a moment never before
    // `moment`, so a wait can't wake just short of it and spin.
    const auto ours = SteadyNow();
    const auto system = std::chrono::steady_clock::now();
    return system + (moment - ours);
}

} // namespace platform
