// The threads of SMTP deliveries: kept for reuse, yet never a limit on how
// many deliveries run at once.
#include "mail/DeliveryThreads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// More deliveries than threads are kept, each one waiting until all of them
// run: a bound on running work would leave them waiting for each other.
TEST(DeliveryThreads, EveryPieceOfWorkRunsAtOnceAlsoOnReusedThreads) {
    constexpr int kWorks = 3 * static_cast<int>(DeliveryThreads::kMaxIdle);
    std::mutex mutex;
    std::condition_variable changed;
    for (int round = 0; round < 2; ++round) {
        int started = 0, finished = 0, allSeen = 0;
        for (int i = 0; i < kWorks; ++i)
            DeliveryThreads::Shared().Run([&] {
                std::unique_lock<std::mutex> hold(mutex);
                ++started;
                changed.notify_all();
                if (changed.wait_for(hold, std::chrono::seconds(60), [&] { return started == kWorks; })) ++allSeen;
                ++finished;
                changed.notify_all();
            });
        std::unique_lock<std::mutex> hold(mutex);
        ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(120), [&] { return finished == kWorks; })) << round;
        EXPECT_EQ(allSeen, kWorks) << round;
    }
}

} // namespace
