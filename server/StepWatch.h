#pragma once
// A timer that a take of work arms for the moment its step would turn long,
// and a thread of its own that sleeps on it. A short step, the rule, ends
// before the moment and its end disarms the timer: it costs two timer calls
// and no thread a wake-up. Only a step that runs long lets the timer fire,
// and the thread then calls `onDue` (a sleeping worker is woken to take up
// what the long step leaves waiting).
// Arm and Disarm are called under the caller's lock, which also orders them.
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

    // Fires at `due` (replacing an earlier arming). Nothing once stopped.
    void ArmAt(Clock::time_point due);
    void Disarm();
    // The timer has fired: when the caller's lock is taken in `onDue`, a
    // moment at or before `now` is no longer armed.
    void Fired(Clock::time_point now);

private:
    void Loop();
    bool Set(const std::optional<Clock::time_point>& due);

    int timer_ = -1;
    // Orders a stop's firing with the armings: none may undo it.
    std::mutex setLock_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::optional<Clock::time_point> armedFor_;
    std::function<void()> onDue_;
    std::thread thread_;
};
