#pragma once
// Runs the platform's wall and steady clocks ahead of the system's by an
// offset the test moves on, so a time-out or a file's age passes without
// waiting. The daemon's threads may read the clocks meanwhile: the offset is
// atomic. One at a time; the system clocks come back when it ends.
#include "platform/Clocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>

class ShiftedClocks {
public:
    // Far beyond any time-out a test moves past, and far within what the
    // steady clock's nanoseconds hold (about 292 years beyond its start).
    static constexpr std::chrono::hours kMostAhead{24 * 365 * 100};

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

    // A test that moves the clocks on without bound (a loop that runs as long
    // as something else takes) fails here, however slow the machine, rather
    // than overflowing the clocks inside the code under test.
    void Advance(std::chrono::milliseconds by) {
        const int64_t most = std::chrono::duration_cast<std::chrono::milliseconds>(kMostAhead).count();
        int64_t offset = Offset().load();
        do {
            if (by.count() > most - offset) {
                ADD_FAILURE() << "the clocks were moved on by more than " << kMostAhead.count() << " hours";
                return;
            }
        } while (!Offset().compare_exchange_weak(offset, offset + by.count()));
    }

private:
    static std::atomic<int64_t>& Offset() {
        static std::atomic<int64_t> milliseconds{0};
        return milliseconds;
    }
    static int64_t Wall() {
        using namespace std::chrono;
        // In milliseconds: the system clock's nanoseconds since 1970 leave
        // room for only about 235 years more.
        const milliseconds now = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
        return duration_cast<seconds>(now + milliseconds(Offset().load())).count();
    }
    static std::chrono::steady_clock::time_point Steady() {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(Offset().load());
    }
};
