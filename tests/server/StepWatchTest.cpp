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

// A moment reached fires the watch once; an arming undone or replaced before
// its moment fires nothing; a stop ends the thread whatever is armed, and
// nothing fires after it.
TEST(StepWatch, FiresOnlyForTheMomentArmedLast) {
    Calls calls;
    StepWatch watch([&] { calls.Add(); });
    ASSERT_TRUE(watch.Start());
    const auto now = StepWatch::Clock::now();

    watch.ArmAt(now + std::chrono::hours(1));
    watch.Disarm();
    watch.ArmAt(now + std::chrono::hours(2));
    watch.ArmAt(now - std::chrono::milliseconds(1)); // replaces the later one
    ASSERT_TRUE(calls.WaitFor(1));
    watch.Fired(StepWatch::Clock::now());

    watch.ArmAt(now + std::chrono::hours(1));
    watch.Stop();
    EXPECT_FALSE(watch.Running());
    watch.ArmAt(now - std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> hold(calls.lock);
    EXPECT_EQ(calls.count, 1);
}

// The watch starts again after a stop (a server's next pass).
TEST(StepWatch, StartsAgainAfterAStop) {
    Calls calls;
    StepWatch watch([&] { calls.Add(); });
    for (int pass = 1; pass <= 2; ++pass) {
        ASSERT_TRUE(watch.Start());
        watch.ArmAt(StepWatch::Clock::now() - std::chrono::milliseconds(1));
        ASSERT_TRUE(calls.WaitFor(pass));
        watch.Fired(StepWatch::Clock::now());
        watch.Stop();
    }
}
