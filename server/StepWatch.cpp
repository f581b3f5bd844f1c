/*
 * Sleeps in a blocking read on a timer descriptor and calls onDue from that thread when the timer
 * expires. ArmNoLaterThan sets the timer unless an earlier moment is already armed, and Fired,
 * called from onDue, forgets the moment that has passed; without it, later armings would be taken
 * for done. Stop and the armings share one lock.
 */
#include "server/StepWatch.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

StepWatch::StepWatch(std::function<void()> onDue) : onDue_(std::move(onDue)) {}

StepWatch::~StepWatch() {
    Stop();
    // Closed after Stop has joined the thread, which reads from this descriptor.
    if (timer_ >= 0) close(timer_);
}

bool StepWatch::Start() {
    if (Running()) return true;
    // The steady clock is CLOCK_MONOTONIC, the timer's clock.
    if (timer_ < 0) timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timer_ < 0) return false;
    stop_ = false;
    armedFor_.reset();
    try {
        thread_ = std::thread(&StepWatch::Loop, this);
    } catch (...) {
        return false;
    }
    running_ = true;
    return true;
}

void StepWatch::Stop() {
    if (!Running()) return;
    {
        std::lock_guard<std::mutex> hold(setLock_);
        stop_ = true;
        // Fires at once, so the sleeping thread wakes and sees the stop.
        Set(Clock::time_point{});
    }
    thread_.join();
    running_ = false;
}

void StepWatch::ArmNoLaterThan(Clock::time_point due) {
    if (!Running() || (armedFor_ && *armedFor_ <= due)) return;
    std::lock_guard<std::mutex> hold(setLock_);
    // Remembered once the timer has taken it, so a failed call leaves the next arming free to try
    // again.
    if (!stop_ && Set(due)) armedFor_ = due;
}

void StepWatch::Fired(Clock::time_point now) {
    if (armedFor_ && *armedFor_ <= now) armedFor_.reset();
}

bool StepWatch::Set(Clock::time_point due) {
    itimerspec when{};
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
    // Zero would disarm: a moment long past fires at once.
    when.it_value.tv_sec = static_cast<time_t>(since / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(since % 1000000000);
    if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0) when.it_value.tv_nsec = 1;
    return timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr) == 0;
}

void StepWatch::Loop() {
    while (!stop_) {
        uint64_t expirations = 0;
        const ssize_t got = read(timer_, &expirations, sizeof expirations);
        // A stop wakes the read through the timer as well, so it is checked before the firing is
        // passed on.
        if (stop_) break;
        if (got == static_cast<ssize_t>(sizeof expirations)) onDue_();
        else if (got < 0 && errno != EINTR) break;
    }
}
