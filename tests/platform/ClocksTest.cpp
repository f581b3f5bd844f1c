#include "platform/Clocks.h"
#include "support/ShiftedClocks.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

int64_t AFixedMoment() { return 1700000000; }

// Moments on a replaced clock reach the waits the system times as far ahead
// as they lie on the replaced one, whichever way the clocks differ.
TEST(Clocks, AMomentIsCarriedOverToTheSystemsSteadyClock) {
    for (const auto ahead : {std::chrono::milliseconds(3600s), std::chrono::milliseconds(0)}) {
        ShiftedClocks clocks(ahead);
        const auto before = std::chrono::steady_clock::now();
        const auto carried = platform::SystemSteadyFor(platform::SteadyClock::now() + 5s);
        const auto after = std::chrono::steady_clock::now();
        EXPECT_GE(carried, before + 5s) << ahead.count();
        EXPECT_LE(carried, after + 5s) << ahead.count();
    }
}

TEST(Clocks, MillisecondsFollowTheInstalledWallClock) {
    const int64_t system = platform::WallMilliseconds();
    EXPECT_LE(system / 1000, platform::WallSeconds());
    platform::SetWallClockSource(&AFixedMoment);
    EXPECT_EQ(platform::WallMilliseconds(), AFixedMoment() * 1000);
    platform::SetWallClockSource(nullptr);
    EXPECT_GE(platform::WallMilliseconds(), system);
}

} // namespace
