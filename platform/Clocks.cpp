#include "platform/Clocks.h"

#include <atomic>
#include <optional>

namespace platform {

namespace {

int64_t SystemSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point SystemSteady() { return std::chrono::steady_clock::now(); }

std::atomic<WallClockSource> s_Wall{&SystemSeconds};
std::atomic<SteadyClockSource> s_Steady{&SystemSteady};

// This thread's readings in its current run; a reading not yet taken is empty.
struct RunReadings {
    uint64_t run = 0;
    WallClockSource wallSource = nullptr; // the source the wall reading came from
    int64_t wall = 0;
    SteadyClockSource steadySource = nullptr; // the source the steady reading came from
    std::chrono::steady_clock::time_point installedSteady{};
    std::optional<std::chrono::steady_clock::time_point> steady; // the system's own
};
thread_local RunReadings t_Readings;

RunReadings& ReadingsOf(uint64_t run) {
    if (t_Readings.run != run) {
        t_Readings = RunReadings{};
        t_Readings.run = run;
    }
    return t_Readings;
}

} // namespace

int64_t WallSeconds() { return s_Wall.load()(); }

void SetWallClockSource(WallClockSource source) { s_Wall = source ? source : &SystemSeconds; }

int64_t WallMilliseconds() {
    using namespace std::chrono;
    const WallClockSource source = s_Wall.load();
    if (source == &SystemSeconds) return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return source() * 1000;
}

// Keyed by the source too: a source installed within a run counts at once.
int64_t WallSecondsInRun(uint64_t run) {
    const WallClockSource source = s_Wall.load();
    if (run == 0) return source();
    RunReadings& readings = ReadingsOf(run);
    if (readings.wallSource != source) {
        readings.wall = source();
        readings.wallSource = source;
    }
    return readings.wall;
}

std::chrono::steady_clock::time_point SystemSteadyInRun(uint64_t run) {
    if (run == 0) return std::chrono::steady_clock::now();
    RunReadings& readings = ReadingsOf(run);
    if (!readings.steady) readings.steady = std::chrono::steady_clock::now();
    return *readings.steady;
}

std::chrono::steady_clock::time_point SteadyNow() { return s_Steady.load()(); }

std::chrono::steady_clock::time_point SteadyNowInRun(uint64_t run) {
    const SteadyClockSource source = s_Steady.load();
    if (run == 0) return source();
    RunReadings& readings = ReadingsOf(run);
    if (readings.steadySource != source) {
        readings.installedSteady = source();
        readings.steadySource = source;
    }
    return readings.installedSteady;
}

void SetSteadyClockSource(SteadyClockSource source) { s_Steady = source ? source : &SystemSteady; }

std::chrono::steady_clock::time_point SystemSteadyFor(std::chrono::steady_clock::time_point moment) {
    // Read in this order, the system's clock gives a moment never before
    // `moment`, so a wait can't wake just short of it and spin.
    const auto ours = SteadyNow();
    const auto system = std::chrono::steady_clock::now();
    return system + (moment - ours);
}

} // namespace platform
