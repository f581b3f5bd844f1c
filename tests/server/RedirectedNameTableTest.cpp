/*
 * Checks that a client's later name replaces its earlier one and that the full table drops its
 * oldest pair. The table is static, so the pairs outlive the test.
 */
#include "server/RedirectedNameTable.h"

#include <gtest/gtest.h>

TEST(RedirectedNameTable, OnePairPerClientAndBounded) {
    std::string name;
    EXPECT_FALSE(RedirectedNameTable::Get("192.0.2.5", name));
    RedirectedNameTable::Set("192.0.2.5", "www.local");
    RedirectedNameTable::Set("192.0.2.5", "intranet");
    ASSERT_TRUE(RedirectedNameTable::Get("192.0.2.5", name));
    EXPECT_EQ(name, "intranet");
    EXPECT_FALSE(RedirectedNameTable::Get("192.0.2.50", name)); // exact comparison

    for (size_t i = 0; i < RedirectedNameTable::kMaxPairs; ++i)
        RedirectedNameTable::Set("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "x");
    EXPECT_FALSE(RedirectedNameTable::Get("192.0.2.5", name)); // the oldest pair went first
    // This is the pair for i = 15 * 256 + 255 = 4095, so kMaxPairs must be at least 4096 for it to
    // exist.
    EXPECT_TRUE(RedirectedNameTable::Get("10.0.15.255", name));
}
