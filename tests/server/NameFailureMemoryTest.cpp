#include "server/NameFailureMemory.h"

#include "platform/WinsockConstants.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using Moment = NameFailureMemory::Moment;

const Moment kStart = Moment() + 1h;

TEST(NameFailureMemory, AFailureIsRememberedForItsTimeAndForgottenWhenTheNameIsFound) {
    NameFailureMemory memory(8, 30s);
    memory.Remember("missing.test", win::WSAHOST_NOT_FOUND, false, kStart);
    memory.Remember("silent.test", win::WSATRY_AGAIN, true, kStart);
    EXPECT_EQ(memory.Find("missing.test", kStart + 29s), win::WSAHOST_NOT_FOUND);
    EXPECT_EQ(memory.Find("silent.test", kStart + 29s), win::WSATRY_AGAIN);
    EXPECT_EQ(memory.Find("missing.test", kStart + 30s), 0);
    memory.Forget("silent.test");
    EXPECT_EQ(memory.Find("silent.test", kStart + 1s), 0);
    EXPECT_EQ(memory.Find("other.test", kStart), 0);
}

// Names that don't exist fail at once, as fast as a group of clients asks;
// the names that hang must stay remembered all the same.
TEST(NameFailureMemory, QuickFailuresMakeRoomAmongThemselvesBeforeAHungOneGoes) {
    NameFailureMemory memory(4, 30s);
    memory.Remember("silent1.test", win::WSATRY_AGAIN, true, kStart);
    memory.Remember("silent2.test", win::WSATRY_AGAIN, true, kStart);
    for (int i = 0; i < 1000; ++i)
        memory.Remember("missing" + std::to_string(i) + ".test", win::WSAHOST_NOT_FOUND, false, kStart + 1ms * i);
    EXPECT_EQ(memory.Size(), 4u);
    const Moment later = kStart + 2s;
    EXPECT_EQ(memory.Find("silent1.test", later), win::WSATRY_AGAIN);
    EXPECT_EQ(memory.Find("silent2.test", later), win::WSATRY_AGAIN);
    // The newest quick ones stay, the oldest went first.
    EXPECT_EQ(memory.Find("missing999.test", later), win::WSAHOST_NOT_FOUND);
    EXPECT_EQ(memory.Find("missing998.test", later), win::WSAHOST_NOT_FOUND);
    EXPECT_EQ(memory.Find("missing0.test", later), 0);

    // With nothing but hung ones left, the oldest of them makes room.
    for (int i = 3; i <= 6; ++i)
        memory.Remember("silent" + std::to_string(i) + ".test", win::WSATRY_AGAIN, true, later + 1ms * i);
    EXPECT_EQ(memory.Size(), 4u);
    EXPECT_EQ(memory.Find("silent1.test", later + 1s), 0);
    EXPECT_EQ(memory.Find("silent6.test", later + 1s), win::WSATRY_AGAIN);
}

} // namespace
