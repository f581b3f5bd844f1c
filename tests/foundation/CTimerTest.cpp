#include "foundation/CTimer.h"
#include "support/ShiftedClocks.h"

#include <chrono>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A time-out follows the replaceable steady clock, and the moment a worker
// waits for is carried over to the system's clock, which the waits run on.
TEST(CTimer, ATimeOutRunsOnTheReplaceableClock) {
    ShiftedClocks clocks;
    CTimer timer(5);
    clocks.Advance(4s);
    EXPECT_FALSE(timer.Expired());
    EXPECT_LE(timer.ExpiresAt() - std::chrono::steady_clock::now(), 2s);
    clocks.Advance(2s);
    EXPECT_TRUE(timer.Expired());
    timer.Restart();
    EXPECT_FALSE(timer.Expired());
}

} // namespace
