#pragma once
// Runs the platform's wall and steady clocks ahead of the system's by an
// offset the test moves on, so a time-out or a file's age passes without
// waiting. The daemon's threads may read the clocks meanwhile: the offset is
// atomic. One at a time; the system clocks come back when it ends.
#include "platform/Clocks.h"

#include <atomic>
#include <chrono>
#include <cstdint>

class ShiftedClocks {
public:
    explicit ShiftedClocks(std::chrono::milliseconds ahead = std::chrono::milliseconds(0)) {
        Offset() = ahead.count();
        platform::SetWallClockSource(&Wall);
        platform::SetSteadyClockSource(&Steady);
    }
    ~ShiftedClocks() {
        platform::SetWallClockSource(nullptr);
        platform::SetSteadyClockSource(nullptr);
    }
    ShiftedClocks(const ShiftedClocks&) = delete;
    ShiftedClocks& operator=(const ShiftedClocks&) = delete;

    void Advance(std::chrono::milliseconds by) { Offset() += by.count(); }

private:
    static std::atomic<int64_t>& Offset() {
        static std::atomic<int64_t> milliseconds{0};
        return milliseconds;
    }
    static int64_t Wall() {
        using namespace std::chrono;
        return duration_cast<seconds>(system_clock::now().time_since_epoch() + milliseconds(Offset().load()))
            .count();
    }
    static std::chrono::steady_clock::time_point Steady() {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(Offset().load());
    }
};
