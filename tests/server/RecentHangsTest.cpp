#include "server/RecentHangs.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(RecentHangs, AKeyIsHeldForItsTimeAndTheOldestMakesRoom) {
    RecentHangs hangs(2, 30s);
    const RecentHangs::Moment start{};
    hangs.Remember("10.0.0.1", start);
    hangs.Remember("10.0.0.2", start + 1s);
    EXPECT_TRUE(hangs.Holds("10.0.0.1", start + 29s));
    EXPECT_FALSE(hangs.Holds("10.0.0.1", start + 30s));
    EXPECT_FALSE(hangs.Holds("10.0.0.3", start));

    // Remembered again, a key is kept from then on.
    hangs.Remember("10.0.0.1", start + 10s);
    hangs.Remember("10.0.0.3", start + 11s);
    EXPECT_EQ(hangs.Size(), 2u);
    EXPECT_FALSE(hangs.Holds("10.0.0.2", start + 11s));
    EXPECT_TRUE(hangs.Holds("10.0.0.1", start + 39s));
    EXPECT_TRUE(hangs.Holds("10.0.0.3", start + 40s));

    // However often keys come again, what is kept stays bounded.
    for (int i = 0; i < 1000; ++i) hangs.Remember(i % 2 ? "a" : "b", start + 12s + std::chrono::milliseconds(i));
    EXPECT_EQ(hangs.Size(), 2u);
}
