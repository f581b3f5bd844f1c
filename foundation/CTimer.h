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

    void Start(uint64_t timeoutSeconds) {
        timeout_ = timeoutSeconds;
        Restart();
    }
    void Restart() { start_ = NowSeconds(); }
    // True once more whole seconds than the time-out have passed.
    bool Expired() const { return static_cast<uint64_t>(NowSeconds() - start_) > timeout_; }
    uint64_t GetTimeout() const { return timeout_; }
    // The moment Expired turns true, on platform::SteadyClock.
    std::chrono::steady_clock::time_point ExpiresAt() const;

private:
    static int64_t NowSeconds();

    uint64_t timeout_ = 60;
    int64_t start_ = 0;
};
