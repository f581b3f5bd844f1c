#pragma once
// A manual-reset event: stays signalled until reset; any number of waiters.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class Event {
public:
    // Wakes the waiters under the lock: a waiter that returns may destroy the
    // event at once, and must not find this call still inside the broadcast.
    void Set() {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
        changed_.notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = false;
    }
    // True when the event is (or becomes) signalled within the time.
    bool WaitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return signalled_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_ = false;
};

} // namespace platform
