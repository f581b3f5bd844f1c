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
// Milliseconds since 1970: the system clock's own when no other source is
// installed, else the installed source's whole seconds.
int64_t WallMilliseconds();

// The wall clock's seconds as this thread first read them in the run of
// worker steps numbered `run` (StepActivity's serial; 0: read now). A run
// takes microseconds, and every request asks for the date more than once
// (its answer's head, its log line, the folder look-ups).
int64_t WallSecondsInRun(uint64_t run);

// Now on the installed steady source (std::chrono::steady_clock by default).
std::chrono::steady_clock::time_point SteadyNow();
// Installs another source; nullptr restores std::chrono::steady_clock.
void SetSteadyClockSource(SteadyClockSource source);
// SteadyNow as this thread first read it in the run `run` (0: read now);
// keyed by the source, as WallSecondsInRun is.
std::chrono::steady_clock::time_point SteadyNowInRun(uint64_t run);

// std::chrono::steady_clock as this thread first read it in the run `run`
// (0: read now), for what ages on the system's clock whatever source is
// installed.
std::chrono::steady_clock::time_point SystemSteadyInRun(uint64_t run);

// The moment on std::chrono::steady_clock that lies as far ahead as `moment`
// does on the installed steady source, for the waits the standard library or
// the kernel times (condition variables): never before `moment` is due.
std::chrono::steady_clock::time_point SystemSteadyFor(std::chrono::steady_clock::time_point moment);

// A standard clock type over SteadyNow, for code that keeps its own moments.
// Its moments are std::chrono::steady_clock's type, so deadlines pass freely
// between the engine, the sockets and the timers, all of which read this.
struct SteadyClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr bool is_steady = true;
    static time_point now() { return SteadyNow(); }
};

} // namespace platform
