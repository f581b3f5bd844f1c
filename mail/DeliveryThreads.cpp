/*
 * Hands work to an idle thread if one is free, else starts a detached one. Run and Serve share
 * queued_ and idle_ under mutex_, and the work itself runs outside the lock.
 */
#include "mail/DeliveryThreads.h"

#include "platform/DetachedThread.h"

#include <cerrno>
#include <system_error>

DeliveryThreads& DeliveryThreads::Shared() {
    static DeliveryThreads* threads = new DeliveryThreads;
    return *threads;
}

void DeliveryThreads::Run(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Every queued piece of work has an idle thread of its own to take it.
        if (idle_ > queued_.size()) {
            queued_.push_back(std::move(work));
            wake_.notify_one();
            return;
        }
    }
    if (!platform::StartDetachedThread([this, work = std::move(work)]() mutable { Serve(std::move(work)); }))
        throw std::system_error(EAGAIN, std::generic_category(), "no delivery thread");
}

void DeliveryThreads::Serve(std::function<void()> work) {
    for (;;) {
        work();
        // Frees what the work captured before the thread starts its wait.
        work = nullptr;
        std::unique_lock<std::mutex> hold(mutex_);
        if (idle_ >= kMaxIdle) return;
        ++idle_;
        // The predicate is checked once more on timeout, so work queued at the last moment is
        // still taken.
        const bool woken = wake_.wait_for(hold, kIdleWait, [this] { return !queued_.empty(); });
        --idle_;
        if (!woken) return;
        work = std::move(queued_.front());
        queued_.pop_front();
    }
}
