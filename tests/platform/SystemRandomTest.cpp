#include "platform/SystemRandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The 32-bit draws a scripted source hands out, in order.
std::vector<uint32_t> g_Draws;
size_t g_Next = 0;

void Scripted(void* out, size_t size) {
    ASSERT_EQ(size, sizeof(uint32_t));
    ASSERT_LT(g_Next, g_Draws.size()) << "more draws than scripted";
    std::memcpy(out, &g_Draws[g_Next++], size);
}

} // namespace

// A draw in the last, incomplete run of `bound` values is drawn again, so
// that no value comes up more often than another.
TEST(SystemRandom, ANumberBelowABoundIsFreeOfBias) {
    struct Case {
        uint32_t bound;
        std::vector<uint32_t> draws;
        uint32_t expected;
    };
    const Case cases[] = {
        {1, {UINT32_MAX}, 0},                   // 2^32 runs of one: nothing left over
        {3, {UINT32_MAX, 7}, 1},                // 2^32 = 3 * 1431655765 + 1: the top value is drawn again
        {3, {UINT32_MAX - 1}, 2},               // the top of the last whole run stands
        {0x10000, {0xABCD1234}, 0x1234},        // a power of two never draws again
        {0xFFFF, {UINT32_MAX, 0xFFFF + 5}, 5},  // 2^32 = 65535 * 65537 + 1
        {0x80000001, {0x80000001, 0x80000000}, 0x80000000}, // past half the range: half the draws go again
    };
    for (const Case& item : cases) {
        g_Draws = item.draws;
        g_Next = 0;
        platform::SetRandomSource(&Scripted);
        EXPECT_EQ(platform::RandomBelow(item.bound), item.expected) << item.bound;
        EXPECT_EQ(g_Next, item.draws.size()) << item.bound;
        platform::SetRandomSource(nullptr);
    }
}

// The kernel's source fills a request larger than one read of it gives.
TEST(SystemRandom, TheKernelsSourceFillsLargeRequests) {
    std::vector<unsigned char> first(1 << 20), second(1 << 20);
    platform::RandomBytes(first.data(), first.size());
    platform::RandomBytes(second.data(), second.size());
    EXPECT_NE(first, second);
    // The tail is drawn too: about 16 zero bytes in 4096, not all of them.
    EXPECT_GT(std::count(first.end() - 4096, first.end(), 0), 0);
    EXPECT_LT(std::count(first.end() - 4096, first.end(), 0), 100);
}
