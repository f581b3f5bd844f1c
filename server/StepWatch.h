#pragma once
// A timer armed for the moment the steps that hold the processors would
// turn long, and a thread of its own that sleeps on it. The rule is a short
// step: its take finds the timer armed already (for a moment no later than
// its own) and its end leaves it armed, so that a step costs no timer call.
// The timer fires at most once per step length while steps run; the thread
// then calls `onDue`, which arms it for the steps still short, and only when
// a step has really turned long wakes a sleeping worker to take up what it
// leaves waiting. Once no step runs, a firing arms nothing.
// Arming and firing are called under the caller's lock, which also orders them.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class StepWatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit StepWatch(std::function<void()> onDue);
    ~StepWatch();
    StepWatch(const StepWatch&) = delete;
    StepWatch& operator=(const StepWatch&) = delete;

    // Starts the sleeping thread; false when it or its timer can't be had
    // (the caller then falls back to waking a worker at each take).
    bool Start();
    // Ends the thread; `onDue` is not called after the return.
    void Stop();
    bool Running() const { return running_; }

    // Fires at `due` or before: an arming for an earlier moment is kept,
    // which costs nothing; a later one is brought forward. Nothing once stopped.
    void ArmNoLaterThan(Clock::time_point due);
    // The timer has fired: when the caller's lock is taken in `onDue`, a
    // moment at or before `now` is no longer armed.
    void Fired(Clock::time_point now);

private:
    void Loop();
    bool Set(Clock::time_point due);

    int timer_ = -1;
    // Orders a stop's firing with the armings: none may undo it.
    std::mutex setLock_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::optional<Clock::time_point> armedFor_;
    std::function<void()> onDue_;
    std::thread thread_;
};
