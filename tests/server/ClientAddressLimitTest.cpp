#include "server/ClientAddressLimit.h"
#include "ServerFixture.h"
#include "support/ShiftedClocks.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

class ClientAddressLimitTest : public ServerFixture {
protected:
    size_t LoggedRefusals(const std::string& address) {
        g_LogFile.FlushAndStop();
        const std::string log = ServerLog();
        const std::string line = "Too many things from " + address + " ";
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    }

    ClientAddressLimit::Caps caps{2, 3};
    ClientAddressLimit limit{"things", [this] { return caps; }};
};

TEST_F(ClientAddressLimitTest, AnAddressGetsItsShareAndTheRestOfTheTableStaysForOthers) {
    auto a1 = limit.Take("10.0.0.1");
    auto a2 = limit.Take("10.0.0.1");
    EXPECT_TRUE(a1 && a2);
    EXPECT_FALSE(limit.Take("10.0.0.1")) << "beyond the address's share";
    auto b1 = limit.Take("10.0.0.2");
    EXPECT_TRUE(b1);
    EXPECT_FALSE(limit.Take("10.0.0.3")) << "beyond the share of all";
    EXPECT_EQ(limit.HeldInAll(), 3u);

    // A place comes back when its slot goes, also through a move.
    ClientAddressLimit::Slot moved = std::move(a1);
    EXPECT_FALSE(a1);
    EXPECT_EQ(limit.Held("10.0.0.1"), 2u);
    moved = ClientAddressLimit::Slot();
    EXPECT_EQ(limit.Held("10.0.0.1"), 1u);
    EXPECT_TRUE(limit.Take("10.0.0.3"));
    EXPECT_EQ(limit.HeldInAll(), 2u) << "the slot not kept gave its place back at once";

    // The caps are asked at every take: a higher limit admits more at once.
    caps = {3, 10};
    auto a3 = limit.Take("10.0.0.1");
    auto a4 = limit.Take("10.0.0.1");
    EXPECT_TRUE(a3 && a4);
    EXPECT_FALSE(limit.Take("10.0.0.1"));
}

TEST_F(ClientAddressLimitTest, RefusalsAreLoggedOncePerAddressAndMinute) {
    ShiftedClocks clocks;
    std::vector<ClientAddressLimit::Slot> held;
    held.push_back(limit.Take("10.0.0.1"));
    held.push_back(limit.Take("10.0.0.1"));
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(limit.Take("10.0.0.1"));
    held.push_back(limit.Take("10.0.0.2"));
    EXPECT_FALSE(limit.Take("10.0.0.2"));
    clocks.Advance(std::chrono::seconds(59));
    EXPECT_FALSE(limit.Take("10.0.0.1"));
    EXPECT_EQ(LoggedRefusals("10.0.0.1"), 1u);
    EXPECT_EQ(LoggedRefusals("10.0.0.2"), 1u);
    EXPECT_NE(ServerLog().find("Too many things from 10.0.0.1 (2 held, 2 in all): further ones are refused."),
              std::string::npos)
        << ServerLog();
    clocks.Advance(std::chrono::seconds(1));
    EXPECT_FALSE(limit.Take("10.0.0.1"));
    EXPECT_EQ(LoggedRefusals("10.0.0.1"), 2u);
}

// Connections of one address come and go on every worker at once: the
// count ends where it began and never passes the share.
TEST_F(ClientAddressLimitTest, SlotsTakenAndGivenOnManyThreadsKeepTheCount) {
    caps = {8, 1000};
    std::atomic<size_t> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto slot = limit.Take("10.0.0.1");
                if (!slot) continue;
                const size_t now = limit.Held("10.0.0.1");
                size_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(limit.HeldInAll(), 0u);
    EXPECT_LE(most.load(), 8u);
}

} // namespace
