// A time of day as the windows and schedules of "Ixta.ini" hold it.
#include "foundation/TimeOfDay.h"

#include <gtest/gtest.h>

// The result is minutes since midnight: 9:30 is 9 * 60 + 30 = 570. Hours without digits count as
// 0, and a huge number is held at 1000000, so that the product fits an int. Only a missing colon
// gives no value here.
TEST(TimeOfDay, ReadTakesHoursOfAnyWidthAndTheMinutesAfterTheColon) {
    EXPECT_EQ(TimeOfDay::Read("9:30"), 570);
    EXPECT_EQ(TimeOfDay::Read("09:30"), 570);
    EXPECT_EQ(TimeOfDay::Read("8:45"), 525);
    EXPECT_EQ(TimeOfDay::Read("0:00"), 0);
    EXPECT_EQ(TimeOfDay::Read("23:59"), 1439);
    EXPECT_EQ(TimeOfDay::Read("24:00"), 1440);
    EXPECT_EQ(TimeOfDay::Read("x:15"), 15);
    EXPECT_EQ(TimeOfDay::Read("99999999999999999999:00"), 60 * 1000000);
    EXPECT_EQ(TimeOfDay::Read("930"), std::nullopt);
    EXPECT_EQ(TimeOfDay::Read(""), std::nullopt);
}

TEST(TimeOfDay, WellFormedIsOneOrTwoDigitsOfHoursAndTwoOfMinutesWithinTheDay) {
    // Stricter than Read, which takes "24:00" as 1440.
    for (const char* text : {"0:00", "9:30", "09:30", "23:59"}) EXPECT_TRUE(TimeOfDay::IsWellFormed(text)) << text;
    for (const char* text : {"24:00", "8:60", "8", "8:5", "8:050", "-1:00", "123:00", ":30", " 9:30", "9:3x", "9.30"})
        EXPECT_FALSE(TimeOfDay::IsWellFormed(text)) << text;
}
