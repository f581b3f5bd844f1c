// One scanner program at a time, also across the end of a daemon pass.
#include "mail/VirusScanLock.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(VirusScanLock, OneHolderAtATimeAcrossPasses) {
    VirusScanLock::Create();
    auto held = std::make_unique<VirusScanLock>();
    auto second = std::async(std::launch::async, [] { VirusScanLock wait; });
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    // The pass ends while a scan runs: its holder keeps its lock.
    VirusScanLock::Delete();
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    held.reset();
    EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
    VirusScanLock::Create();
    VirusScanLock next;
}
