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

std::chrono::steady_clock::time_point SteadyNow() { return s_Steady.load()(); }

void SetSteadyClockSource(SteadyClockSource source) { s_Steady = source ? source : &SystemSteady; }

} // namespace platform
