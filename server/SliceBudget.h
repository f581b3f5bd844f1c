#pragma once
// What one slice of a long piece of work may still do: at most so many units
// (a message, a line, a folder entry, mostly) and until its time is up.
// Every long command of every service runs its slices under this one budget;
// the count of units differs by what a unit costs, the time by the kind of
// work (TimeOf). The first unit is always allowed, so every slice gets on.
// The time is read on the installed steady source, so tests can move it.
#include "platform/Clocks.h"

#include <chrono>
#include <cstddef>
#include <functional>

class SliceBudget {
public:
    using Clock = platform::SteadyClock;

    enum class Work {
        // Work on what is read already or read fast (a search, a list):
        // well under the engine's short step, as a request that comes while
        // slices run waits for one slice per processor at most.
        kComputing,
        // Work that waits on the file system for its units (a COPY's files,
        // the heads of new mail, a removal's renames, a STORE's commit):
        // each slice's turn through the engine is paid per slice, and at the
        // computing time such a command lost about a tenth of its speed.
        kFileSystem,
    };
    static constexpr std::chrono::microseconds TimeOf(Work work) {
        return work == Work::kFileSystem ? std::chrono::microseconds(1000) : std::chrono::microseconds(500);
    }

    explicit SliceBudget(size_t units, Work work = Work::kComputing)
        : units_(units), time_(TimeOf(work)), deadline_(Clock::now() + time_) {}

    // Whether another unit may start.
    bool Left() const { return spent_ == 0 || (spent_ < units_ && Clock::now() < deadline_); }
    // Counts the unit just done; false once the slice is used up.
    bool Spend() {
        ++spent_;
        return Left();
    }
    // The slice's time counts from now: for a slice that first opened what
    // its units work on (an index), which costs about as much as a slice.
    void Restart() { deadline_ = Clock::now() + time_; }
    // Runs `next` (one unit; false once none is left) while the slice has
    // room; true once none is left.
    bool Run(const std::function<bool()>& next) {
        while (next())
            if (!Spend()) return false;
        return true;
    }

private:
    size_t units_;
    std::chrono::microseconds time_;
    Clock::time_point deadline_;
    size_t spent_ = 0;
};
