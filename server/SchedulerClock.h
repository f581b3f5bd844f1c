#pragma once
// The clocks the scheduler reads: a monotonic second count for its timers,
// the wall clock for ages of stored times, and the local time of day for the
// week plan and the clock-setting window. Tests give it a clock of their own.
#include <cstdint>
#include <ctime>

class SchedulerClock {
public:
    virtual ~SchedulerClock() = default;
    virtual int64_t MonotonicSeconds();
    virtual int64_t UnixTime();
    virtual std::tm LocalTime();

    static SchedulerClock& System();
};

// A time-out in whole seconds on a scheduler clock: it expires once more
// whole seconds than the time-out have passed since its last start.
class SchedulerTimer {
public:
    void Start(SchedulerClock& clock, int64_t timeoutSeconds) {
        timeout_ = timeoutSeconds;
        Restart(clock);
    }
    void Restart(SchedulerClock& clock) { start_ = clock.MonotonicSeconds(); }
    // Starts the timer anew when its setting has changed since it was started.
    void Follow(SchedulerClock& clock, int64_t timeoutSeconds) {
        if (timeoutSeconds != timeout_) Start(clock, timeoutSeconds);
    }
    bool Expired(SchedulerClock& clock) const { return clock.MonotonicSeconds() - start_ > timeout_; }
    // A timer of 0 minutes is switched off.
    bool IsOn() const { return timeout_ != 0; }

private:
    int64_t timeout_ = 0;
    int64_t start_ = 0;
};
