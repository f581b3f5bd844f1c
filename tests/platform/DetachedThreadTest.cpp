#include "platform/DetachedThread.h"

#include "support/ThreadsCannotStart.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using platform::StartDetachedThread;

namespace {

bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int OwnDetachState() {
    pthread_attr_t attributes;
    int state = -1;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return state;
    pthread_attr_getdetachstate(&attributes, &state);
    pthread_attr_destroy(&attributes);
    return state;
}

} // namespace

// Every thread is detached from its first instruction on, also while several
// starters start short threads at once: nothing is left to detach (or join)
// while a thread may already be ending.
TEST(DetachedThreadTest, BodiesRunOnThreadsBornDetached) {
    constexpr int kStarters = 4;
    constexpr int kEach = 500;
    std::atomic<int> ran{0};
    std::atomic<int> joinable{0};
    std::vector<std::thread> starters;
    for (int s = 0; s < kStarters; ++s)
        starters.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(StartDetachedThread([&] {
                    if (OwnDetachState() != PTHREAD_CREATE_DETACHED) ++joinable;
                    ++ran;
                }));
        });
    for (std::thread& starter : starters) starter.join();
    EXPECT_TRUE(WaitFor([&] { return ran == kStarters * kEach; }));
    EXPECT_EQ(joinable, 0);
}

TEST(DetachedThreadTest, StartThatFailsDropsTheBodyUnrun) {
    auto witness = std::make_shared<int>(0);
    bool ran = false;
    {
        ThreadsCannotStart noThreads;
        EXPECT_FALSE(StartDetachedThread([&ran, witness] { ran = true; }));
    }
    EXPECT_FALSE(ran);
    // The body, with what it held, is gone.
    EXPECT_EQ(witness.use_count(), 1);
    // Nothing stays broken.
    std::atomic<bool> later{false};
    EXPECT_TRUE(StartDetachedThread([&] { later = true; }));
    EXPECT_TRUE(WaitFor([&] { return later.load(); }));
}
