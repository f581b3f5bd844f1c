#include "server/StepWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Counts the watch's calls and lets the test wait for them.
struct Calls {
    void Add() {
        std::lock_guard<std::mutex> hold(lock);
        ++count;
        changed.notify_all();
    }
    bool WaitFor(int wanted) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return count >= wanted; });
    }
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
};

} // namespace

// A moment reached fires the watch once. An arming for a later moment
// than the one armed keeps the earlier (a take beside short steps costs no
// timer call); an earlier one brings it forward. A stop ends the thread
// whatever is armed, and nothing fires after it.
TEST(StepWatch, FiresAtTheEarliestMomentArmed) {
    Calls calls;
    StepWatch watch([&] { calls.Add(); });
    ASSERT_TRUE(watch.Start());
    auto now = StepWatch::Clock::now();

    watch.ArmNoLaterThan(now + std::chrono::hours(2));
    watch.ArmNoLaterThan(now - std::chrono::milliseconds(1)); // brought forward
    ASSERT_TRUE(calls.WaitFor(1));
    watch.Fired(StepWatch::Clock::now());

    now = StepWatch::Clock::now();
    watch.ArmNoLaterThan(now + std::chrono::milliseconds(20));
    watch.ArmNoLaterThan(now + std::chrono::hours(1)); // keeps the earlier
    ASSERT_TRUE(calls.WaitFor(2));
    watch.Fired(StepWatch::Clock::now());

    watch.ArmNoLaterThan(StepWatch::Clock::now() + std::chrono::hours(1));
    watch.Stop();
    EXPECT_FALSE(watch.Running());
    watch.ArmNoLaterThan(now - std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> hold(calls.lock);
    EXPECT_EQ(calls.count, 2);
}

// The watch starts again after a stop (a server's next pass).
TEST(StepWatch, StartsAgainAfterAStop) {
    Calls calls;
    StepWatch watch([&] { calls.Add(); });
    for (int pass = 1; pass <= 2; ++pass) {
        ASSERT_TRUE(watch.Start());
        watch.ArmNoLaterThan(StepWatch::Clock::now() - std::chrono::milliseconds(1));
        ASSERT_TRUE(calls.WaitFor(pass));
        watch.Fired(StepWatch::Clock::now());
        watch.Stop();
    }
}
