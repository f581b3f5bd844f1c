#pragma once
// The threads SMTP deliveries run on, kept for the next message instead of
// started anew for each one: starting a thread costs more than a small
// message's whole delivery work. Any number of deliveries run at once (one
// may wait minutes for a scanner or a mailbox program and must not hold up
// another); of the threads that end their work, at most kMaxIdle stay and
// wait for the next, each for kIdleWait at most.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

class DeliveryThreads {
public:
    static constexpr size_t kMaxIdle = 32;
    static constexpr std::chrono::seconds kIdleWait{30};

    // The process's threads; never destroyed, so no waiting thread outlives them.
    static DeliveryThreads& Shared();

    // Runs `work` on a waiting thread or a new one; throws std::system_error
    // when no thread can be started.
    void Run(std::function<void()> work);

private:
    DeliveryThreads() = default;
    // Does `work`, then waits for more while there is room among the idle.
    void Serve(std::function<void()> work);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queued_;
    size_t idle_ = 0;
};
