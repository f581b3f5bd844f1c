#include "server/ClientAddressLimit.h"
#include "server/BoundedRelay.h"
#include "server/DatagramExchanges.h"
#include "ServerFixture.h"
#include "support/ShiftedClocks.h"

#include <algorithm>
#include <atomic>
#include <mutex>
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

// Refusals are remembered in the order logged and forgotten a few at a time;
// an address logged again keeps its newer minute when its older entry goes.
TEST_F(ClientAddressLimitTest, AnAddressLoggedAgainKeepsItsMinuteWhenItsOlderEntryIsForgotten) {
    ShiftedClocks clocks;
    caps = {0, 0};
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) EXPECT_FALSE(limit.Take(address));
    clocks.Advance(std::chrono::seconds(60));
    // Forgets .1 and .2; .3's old entry stays behind its new one.
    EXPECT_FALSE(limit.Take("10.0.0.3"));
    clocks.Advance(std::chrono::seconds(1));
    EXPECT_FALSE(limit.Take("10.0.0.4"));
    clocks.Advance(std::chrono::seconds(30));
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(limit.Take("10.0.0.3"));
    EXPECT_EQ(LoggedRefusals("10.0.0.3"), 2u);
    clocks.Advance(std::chrono::seconds(30));
    EXPECT_FALSE(limit.Take("10.0.0.3"));
    EXPECT_EQ(LoggedRefusals("10.0.0.3"), 3u);
    EXPECT_EQ(LoggedRefusals("10.0.0.1"), 1u);
}

// Datagram exchanges are bounded by what one costs, one descriptor: two
// datagrams from each of 60 addresses to a silent target fit under 1,024
// descriptors, and a fresh address still gets its first exchange.
TEST_F(ClientAddressLimitTest, DatagramExchangesAreBoundedByTheirOwnCost) {
    caps = DatagramExchanges::Caps(1024);
    EXPECT_EQ(caps.inAll, 1024u / 8);
    EXPECT_EQ(DatagramExchanges::Caps(8).inAll, DatagramExchanges::kLeastInAll);
    std::vector<ClientAddressLimit::Slot> kept;
    for (int n = 0; n < 60; ++n)
        for (int i = 0; i < 2; ++i)
            if (auto slot = limit.Take("10.5.0." + std::to_string(n))) kept.push_back(std::move(slot));
    EXPECT_GE(kept.size(), 60u);
    EXPECT_TRUE(limit.Take("10.5.1.1"));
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

TEST(ClientAddressLimitShare, AllowsByTheAddresssShareThePoolBeyondFirstOnesAndTheBound) {
    using Caps = ClientAddressLimit::Caps;
    using Holding = ClientAddressLimit::Holding;
    const Caps fixed{.perAddress = 4, .inAll = 10};
    const Caps pooled{.perAddress = SIZE_MAX, .inAll = 84, .beyondFirst = 42};
    struct Case {
        const char* what;
        Caps caps;
        Holding now;
        bool allowed;
    } cases[] = {
        {"fixed: below the address's share", fixed, {3, 9, 3}, true},
        {"fixed: the address's share is held", fixed, {4, 5, 2}, false},
        {"fixed: the bound over all is held", fixed, {0, 10, 4}, false},
        {"pool: alone, up to its first and half the pool", pooled, {21, 21, 1}, true},
        {"pool: alone, past half the pool", pooled, {22, 22, 1}, false},
        {"pool: a share of four holding", pooled, {8, 30, 4}, true},
        {"pool: the share shrinks as a fifth address holds", pooled, {8, 31, 5}, false},
        {"pool: a first one while the pool is used up", pooled, {0, 80, 38}, true},
        {"pool: a second one while the pool is used up", pooled, {1, 80, 38}, false},
        {"pool: a first one at the bound over all", pooled, {0, 84, 42}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ClientAddressLimit::Allows(c.caps, c.now), c.allowed) << c.what;
}

// Addresses that each take relays until refused: the busy ones, then a fresh
// one that must still get a relay.
class RelayShareUnderLimit : public ServerFixture, public ::testing::WithParamInterface<size_t> {
protected:
    ClientAddressLimit::Caps caps = BoundedRelay::RelayCaps(GetParam());
    ClientAddressLimit relays{"relays", [this] { return caps; }};
    std::vector<ClientAddressLimit::Slot> held;

    size_t TakeWholeShare(const std::string& address) {
        size_t taken = 0;
        while (auto slot = relays.Take(address)) {
            held.push_back(std::move(slot));
            ++taken;
        }
        return taken;
    }
    static std::string Address(size_t n) { return "10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250); }
};

TEST_P(RelayShareUnderLimit, AFreshAddressGetsARelayWhileManyHoldTheirWholeShare) {
    const size_t limit = GetParam();
    // Relays leave half the descriptors to the services.
    EXPECT_LE(caps.inAll * BoundedRelay::kDescriptorsPerRelay, std::max<size_t>(limit / 2, 48));
    // Alone, an address gets as many as it used to at 1,024 descriptors.
    EXPECT_GE(TakeWholeShare(Address(0)), std::min<size_t>(16, caps.inAll / 4));
    // Up to half the bound's count of busy addresses, a newcomer is served;
    // a handful of addresses never reach the bound.
    const size_t busy = caps.inAll / 2 - 1;
    for (size_t n = 1; n < busy; ++n) {
        EXPECT_GE(TakeWholeShare(Address(n)), 1u) << n;
        if (n == 8) {
            EXPECT_LT(relays.HeldInAll(), caps.inAll);
        }
    }
    EXPECT_LE(relays.HeldInAll(), caps.inAll);
    EXPECT_TRUE(relays.Take("10.2.0.1")) << relays.HeldInAll() << " of " << caps.inAll << " held";
}

INSTANTIATE_TEST_SUITE_P(DescriptorLimits, RelayShareUnderLimit, ::testing::Values(64, 256, 1024, 4096, 20000));

// Forty addresses take relays on threads of their own at once: the shared
// count never passes the bound, and a fresh address is still served.
TEST_F(ClientAddressLimitTest, ManyAddressesAtOnceLeaveAFreshOneItsRelay) {
    caps = BoundedRelay::RelayCaps(1024);
    std::mutex keptLock;
    std::vector<ClientAddressLimit::Slot> kept;
    std::vector<std::thread> threads;
    for (int t = 0; t < 40; ++t)
        threads.emplace_back([&, t] {
            const std::string address = "10.3.0." + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                auto slot = limit.Take(address);
                if (!slot) continue;
                if (i % 3 == 0) continue; // given back at once
                std::lock_guard<std::mutex> lock(keptLock);
                kept.push_back(std::move(slot));
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(limit.HeldInAll(), caps.inAll);
    EXPECT_EQ(limit.HeldInAll(), kept.size());
    EXPECT_TRUE(limit.Take("10.3.1.1"));
    kept.clear();
    EXPECT_EQ(limit.HeldInAll(), 0u);
}

} // namespace
