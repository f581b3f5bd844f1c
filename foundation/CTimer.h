#pragma once
// A time-out in whole seconds counted from a start time. Elapsed time comes
// from the platform's steady clock, so setting the system clock neither
// expires nor freezes a time-out, and a test can move it on.
#include <chrono>
#include <cstdint>

class CTimer {
public:
    CTimer() : CTimer(60) {}
    explicit CTimer(uint64_t timeoutSeconds) { Start(timeoutSeconds); }
    virtual ~CTimer() = default;

    using TimePoint = std::chrono::steady_clock::time_point;

    void Start(uint64_t timeoutSeconds) { Start(timeoutSeconds, Now()); }
    void Restart() { Restart(Now()); }
    // True once more whole seconds than the time-out have passed.
    bool Expired() const { return Expired(Now()); }
    // The same at a moment the caller has read already, on the same clock.
    void Start(uint64_t timeoutSeconds, TimePoint now) {
        timeout_ = timeoutSeconds;
        Restart(now);
    }
    void Restart(TimePoint now) { start_ = SecondsOf(now); }
    bool Expired(TimePoint now) const { return static_cast<uint64_t>(SecondsOf(now) - start_) > timeout_; }
    uint64_t GetTimeout() const { return timeout_; }
    // The moment Expired turns true, on platform::SteadyClock.
    std::chrono::steady_clock::time_point ExpiresAt() const;

private:
    static TimePoint Now();
    static int64_t SecondsOf(TimePoint moment);

    uint64_t timeout_ = 60;
    int64_t start_ = 0;
};
