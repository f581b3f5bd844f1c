#pragma once
// What one slice of a long piece of work may still do: at most so many units
// (a message, a line, a folder entry, mostly) and until kTime is up. Every
// long command of every service runs its slices under this one budget; only
// the count of units differs, by what a unit costs. The first unit is always
// allowed, so every slice gets on. The time is read on the installed steady
// source, so tests can move it.
#include "platform/Clocks.h"

#include <chrono>
#include <cstddef>
#include <functional>

class SliceBudget {
public:
    using Clock = platform::SteadyClock;

    // Well under the engine's short step: a request that comes while slices
    // run waits for one slice per processor at most. Not shorter: each
    // slice's turn through the engine is paid per slice, and work bound by
    // the file system (a COPY's files, the heads of new mail) lost about a
    // tenth of its speed at half of it.
    static constexpr std::chrono::microseconds kTime{1000};

    explicit SliceBudget(size_t units) : units_(units), deadline_(Clock::now() + kTime) {}

    // Whether another unit may start.
    bool Left() const { return spent_ == 0 || (spent_ < units_ && Clock::now() < deadline_); }
    // Counts the unit just done; false once the slice is used up.
    bool Spend() {
        ++spent_;
        return Left();
    }
    // The slice's time counts from now: for a slice that first opened what
    // its units work on (an index), which costs about as much as a slice.
    void Restart() { deadline_ = Clock::now() + kTime; }
    // Runs `next` (one unit; false once none is left) while the slice has
    // room; true once none is left.
    bool Run(const std::function<bool()>& next) {
        while (next())
            if (!Spend()) return false;
        return true;
    }

private:
    size_t units_;
    Clock::time_point deadline_;
    size_t spent_ = 0;
};
