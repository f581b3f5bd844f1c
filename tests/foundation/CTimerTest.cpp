#include "foundation/CTimer.h"
#include "platform/Clocks.h"
#include "support/ShiftedClocks.h"

#include <chrono>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A time-out follows the replaceable steady clock, and so does the moment a
// worker parks it until.
TEST(CTimer, ATimeOutRunsOnTheReplaceableClock) {
    ShiftedClocks clocks;
    CTimer timer(5);
    clocks.Advance(4s);
    EXPECT_FALSE(timer.Expired());
    const auto left = timer.ExpiresAt() - platform::SteadyNow();
    EXPECT_GT(left, 0s);
    EXPECT_LE(left, 2s);
    clocks.Advance(2s);
    EXPECT_TRUE(timer.Expired());
    timer.Restart();
    EXPECT_FALSE(timer.Expired());
}

} // namespace
