#pragma once
// What one slice of a command over many messages may still do: at most so
// many units of work (a message each, mostly) and until its time is up. The
// first unit is always allowed, so every slice gets on. The time is read on
// the installed steady source, so tests can move it.
#include "platform/Clocks.h"

#include <chrono>
#include <cstddef>

class ImapSliceBudget {
public:
    using Clock = platform::SteadyClock;

    ImapSliceBudget(size_t units, std::chrono::microseconds time) : units_(units), deadline_(Clock::now() + time) {}

    // Whether another unit may start.
    bool Left() const { return spent_ == 0 || (spent_ < units_ && Clock::now() < deadline_); }
    // Counts the unit just done; false once the slice is used up.
    bool Spend() {
        ++spent_;
        return Left();
    }

private:
    size_t units_;
    Clock::time_point deadline_;
    size_t spent_ = 0;
};
