#pragma once
// The daemon's two clocks, each replaceable as a whole so tests can move time
// on instead of waiting: the wall clock (seconds since 1970) for dates, days
// and file ages, and the steady clock for time-outs, which setting the system
// time must not move. Every worker thread reads them, so a source is swapped
// atomically; a replacement must itself be safe to call from any thread.
#include <chrono>
#include <cstdint>

namespace platform {

using WallClockSource = int64_t (*)();
using SteadyClockSource = std::chrono::steady_clock::time_point (*)();

// Seconds since 1970 from the installed source (the system clock by default).
int64_t WallSeconds();
// Installs another source; nullptr restores the system clock.
void SetWallClockSource(WallClockSource source);

// Now on the installed steady source (std::chrono::steady_clock by default).
std::chrono::steady_clock::time_point SteadyNow();
// Installs another source; nullptr restores std::chrono::steady_clock.
void SetSteadyClockSource(SteadyClockSource source);

} // namespace platform
