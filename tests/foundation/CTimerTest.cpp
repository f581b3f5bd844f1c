#include "foundation/CTimer.h"
#include "foundation/StepActivity.h"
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

// A run of steps reads the clock once: the timers its steps start and ask
// see that reading, however long the run takes; the next run reads the clock
// anew, and outside a run it is the clock's own reading.
TEST(CTimer, ARunOfStepsSharesOneReadingOfTheClock) {
    ShiftedClocks clocks;
    StepActivity step;
    {
        StepActivity::Scope scope(step);
        step.BeginStep();
        const auto first = StepActivity::Now();
        CTimer timer;
        timer.Start(5, StepActivity::Now());
        clocks.Advance(10s);
        EXPECT_EQ(StepActivity::Now(), first);
        step.BeginStep(true);
        EXPECT_FALSE(timer.Expired(StepActivity::Now())) << "a step in the same run";
        step.BeginStep();
        EXPECT_GE(StepActivity::Now() - first, 10s);
        EXPECT_TRUE(timer.Expired(StepActivity::Now()));
    }
    const auto outside = StepActivity::Now();
    clocks.Advance(1s);
    EXPECT_GE(StepActivity::Now() - outside, 1s);
}

} // namespace
