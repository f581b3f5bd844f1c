#include "server/CHostResolver.h"

#include "platform/WinsockConstants.h"
#include "support/Eventually.h"
#include "support/ShiftedClocks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using LookupPtr = std::shared_ptr<CHostResolver::Lookup>;

// A DNS the test steers: names beginning "silent" hang until Open() and then
// fail, names beginning "slow" hang until Open() and then answer, names
// beginning "missing" are not found, every other name is 192.0.2.1. It
// counts how often each name was asked for. Its state is shared with the
// resolver's threads, which may still be inside it when the test ends.
class FakeDns {
public:
    CHostResolver::LookUpFunction Function() {
        return [state = m_State](const std::string& name, uint32_t& address) { return state->LookUp(name, address); };
    }
    // Addresses: 192.0.2.1 is "www.example.test", 192.0.2.2 hangs like a
    // silent name, every other one is not found.
    CHostResolver::NameFunction NameFunction() {
        return [state = m_State](uint32_t address, std::string& name) {
            if (address == inet_addr("192.0.2.2")) return state->LookUp("silent-address", address);
            if (address != inet_addr("192.0.2.1")) return win::WSAHOST_NOT_FOUND;
            name = "www.example.test";
            return 0;
        };
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_State->mutex);
            m_State->open = true;
        }
        m_State->opened.notify_all();
    }
    // Silent names hang again from now on.
    void Close() {
        std::lock_guard<std::mutex> lock(m_State->mutex);
        m_State->open = false;
    }
    int Asked(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_State->mutex);
        return m_State->asked[name];
    }
    // Look-ups of names beginning "silent" that have reached the DNS.
    int SilentAsked() {
        std::lock_guard<std::mutex> lock(m_State->mutex);
        int count = 0;
        for (const auto& [name, times] : m_State->asked)
            if (name.starts_with("silent")) count += times;
        return count;
    }
    // Opens on the way out: a resolver thread left hanging would outlive the test.
    ~FakeDns() { Open(); }

private:
    struct State {
        int32_t LookUp(const std::string& name, uint32_t& address) {
            std::unique_lock<std::mutex> lock(mutex);
            ++asked[name];
            if (name.starts_with("silent") || name.starts_with("slow")) {
                opened.wait(lock, [&] { return open; });
                if (name.starts_with("silent")) return win::WSATRY_AGAIN;
            }
            if (name.starts_with("missing")) return win::WSAHOST_NOT_FOUND;
            address = inet_addr("192.0.2.1");
            return 0;
        }

        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        std::map<std::string, int> asked;
    };
    std::shared_ptr<State> m_State = std::make_shared<State>();
};

CHostResolver::Settings Steered(FakeDns& dns) {
    CHostResolver::Settings settings;
    settings.threads = 8;
    settings.perAddress = 3;
    settings.reserve = 2;
    settings.giveUp = 20min;
    settings.hungAfter = 5min;
    settings.rememberFailure = 30s;
    settings.lookUp = dns.Function();
    settings.lookUpName = dns.NameFunction();
    return settings;
}

// Clocks the test moves on, the steered DNS and its settings with one place
// per address, which a test changes before it starts the resolver.
class HostResolverOnePlaceEach : public ::testing::Test {
protected:
    CHostResolver& StartResolver() { return m_Resolver.emplace(settings); }

    ShiftedClocks clocks;
    FakeDns dns;
    CHostResolver::Settings settings = OnePlaceEach(dns);

private:
    static CHostResolver::Settings OnePlaceEach(FakeDns& dns) {
        auto settings = Steered(dns);
        settings.perAddress = 1;
        return settings;
    }

    // Ends before the DNS opens, as a resolver of the test's own would.
    std::optional<CHostResolver> m_Resolver;
};

bool Finished(const LookupPtr& lookup) {
    return Eventually([&] { return lookup->Done(); });
}

// The look-up of `name` has reached the DNS: a give-up from now on finds it
// asked, however long the machine took to hand it to a thread.
bool Asking(FakeDns& dns, const std::string& name) {
    return Eventually([&] { return dns.Asked(name) > 0; });
}

// Moves the clocks past the give-up time of every look-up begun so far and
// wakes the resolver's watch, which a new look-up does, from an address of
// its own so that it takes no share of the test's addresses.
void GiveUpEveryLookUpBegunSoFar(ShiftedClocks& clocks, CHostResolver& resolver) {
    clocks.Advance(21min);
    resolver.Begin("wake.test", "10.0.0.250");
}

// Moves the clocks past the time after which a look-up is judged hung, for
// every look-up asked so far, and wakes the watch.
void JudgeEveryLookUpAskedSoFar(ShiftedClocks& clocks, CHostResolver& resolver) {
    clocks.Advance(5min + 1s);
    resolver.Begin("wake.test", "10.0.0.250");
}

TEST(HostResolverShares, SilentNamesOfOneAddressHoldOnlyItsShare) {
    FakeDns dns;
    CHostResolver resolver(Steered(dns));
    std::vector<LookupPtr> stalled;
    for (int i = 0; i < 3; ++i) stalled.push_back(resolver.Begin("silent" + std::to_string(i) + ".test", "10.0.0.1"));

    // Beyond its share the address's look-up waits for it, asking nothing yet.
    auto beyond = resolver.Begin("other.test", "10.0.0.1");
    EXPECT_FALSE(beyond->Done());
    EXPECT_EQ(dns.Asked("other.test"), 0);

    // Every other address is served meanwhile, the daemon's own look-ups too.
    for (const std::string& client : {std::string("10.0.0.2"), std::string("10.0.0.3"), CHostResolver::kDaemon}) {
        auto fresh = resolver.Begin("www.example.test", client);
        ASSERT_TRUE(Finished(fresh)) << client;
        EXPECT_TRUE(fresh->Found());
        EXPECT_EQ(fresh->Address(), inet_addr("192.0.2.1"));
    }
    for (const auto& lookup : stalled) EXPECT_FALSE(lookup->Done());

    dns.Open();
    for (const auto& lookup : stalled) ASSERT_TRUE(Finished(lookup));
    ASSERT_TRUE(Finished(beyond));
    EXPECT_TRUE(beyond->Found());
    // The share comes back once the look-ups have returned.
    EXPECT_TRUE(Eventually([&] {
        auto again = resolver.Begin("again.test", "10.0.0.1");
        return Finished(again) && again->Found();
    }));
}

TEST(HostResolverShares, ManyAddressesLeaveThreadsForAFreshOne) {
    FakeDns dns;
    CHostResolver resolver(Steered(dns));
    // Addresses that each hold look-ups take at most the pool beyond their
    // first ones and their first ones: a fresh address still finds a thread.
    std::vector<LookupPtr> stalled;
    for (int address = 1; address <= 3; ++address)
        for (int i = 0; i < 3; ++i)
            stalled.push_back(resolver.Begin("silent" + std::to_string(i) + ".test", "10.0.1." + std::to_string(address)));
    auto fresh = resolver.Begin("www.example.test", "10.0.2.1");
    ASSERT_TRUE(Finished(fresh));
    EXPECT_TRUE(fresh->Found());
}

TEST_F(HostResolverOnePlaceEach, ALookUpThatHangsIsGivenUpAndKeepsItsShareUntilItReturns) {
    settings.waitingPerAddress = 0;
    // No thread for look-ups that hang: it keeps its place.
    settings.hungThreads = 0;
    CHostResolver& resolver = StartResolver();
    std::atomic<int> woken{0};
    auto hanging = resolver.Begin("silent.test", "10.0.0.1", [&] { ++woken; });
    ASSERT_TRUE(Asking(dns, "silent.test"));
    GiveUpEveryLookUpBegunSoFar(clocks, resolver);
    ASSERT_TRUE(Finished(hanging));
    EXPECT_FALSE(hanging->Found());
    EXPECT_EQ(hanging->Error(), win::WSATRY_AGAIN);
    // The wake runs right after the answer shows.
    EXPECT_TRUE(Eventually([&] { return woken.load() == 1; }));

    // The thread still waits for the DNS: the address's share stays taken.
    auto next = resolver.Begin("www.example.test", "10.0.0.1");
    ASSERT_TRUE(next->Done());
    EXPECT_EQ(next->Error(), win::WSAENOBUFS);

    dns.Open();
    // The late answer is dropped: the caller was told once.
    EXPECT_TRUE(Eventually([&] {
        auto again = resolver.Begin("www.example.test", "10.0.0.1");
        return Finished(again) && again->Found();
    }));
    EXPECT_EQ(hanging->Error(), win::WSATRY_AGAIN);
    EXPECT_EQ(woken.load(), 1);
}

TEST(HostResolverShares, AnAddressIsNamedInTheSameShare) {
    FakeDns dns;
    auto settings = Steered(dns);
    settings.waitingPerAddress = 0;
    CHostResolver resolver(settings);
    std::vector<LookupPtr> stalled;
    for (int i = 0; i < 3; ++i) stalled.push_back(resolver.BeginNameOf("192.0.2.2", "10.0.0.1"));
    auto beyond = resolver.BeginNameOf("192.0.2.1", "10.0.0.1");
    ASSERT_TRUE(beyond->Done());
    EXPECT_EQ(beyond->Error(), win::WSAENOBUFS);

    auto named = resolver.BeginNameOf("192.0.2.1", "10.0.0.2");
    ASSERT_TRUE(Finished(named));
    EXPECT_TRUE(named->Found());
    EXPECT_EQ(named->HostName(), "www.example.test");
    auto unknown = resolver.BeginNameOf("192.0.2.3", "10.0.0.2");
    ASSERT_TRUE(Finished(unknown));
    EXPECT_EQ(unknown->Error(), win::WSAHOST_NOT_FOUND);
    auto noAddress = resolver.BeginNameOf("no.address", "10.0.0.2");
    ASSERT_TRUE(noAddress->Done());
    EXPECT_EQ(noAddress->Error(), win::WSAEINVAL);
    for (const auto& lookup : stalled) EXPECT_FALSE(lookup->Done());
}

TEST_F(HostResolverOnePlaceEach, LookUpsBeyondTheShareWaitInTheAddresssOwnBoundedLine) {
    settings.waitingPerAddress = 2;
    CHostResolver& resolver = StartResolver();
    auto stalled = resolver.Begin("silent.test", "10.0.0.1");
    auto first = resolver.Begin("first.test", "10.0.0.1");
    auto second = resolver.Begin("second.test", "10.0.0.1");
    // The line is full: refused at once, as a failed look-up.
    auto beyond = resolver.Begin("beyond.test", "10.0.0.1");
    ASSERT_TRUE(beyond->Done());
    EXPECT_EQ(beyond->Error(), win::WSAENOBUFS);

    // Another address is served while the first one's line waits.
    auto other = resolver.Begin("www.example.test", "10.0.0.2");
    ASSERT_TRUE(Finished(other));
    EXPECT_TRUE(other->Found());
    EXPECT_FALSE(first->Done());
    EXPECT_EQ(dns.Asked("first.test"), 0);

    dns.Open();
    for (const auto& lookup : {stalled, first, second}) ASSERT_TRUE(Finished(lookup));
    EXPECT_TRUE(first->Found());
    EXPECT_TRUE(second->Found());
    EXPECT_EQ(dns.Asked("beyond.test"), 0);
}

TEST_F(HostResolverOnePlaceEach, ALookUpGivenUpWhileItWaitedLeavesItsNameUnjudged) {
    settings.hungThreads = 0;
    CHostResolver& resolver = StartResolver();
    auto stalled = resolver.Begin("silent.test", "10.0.0.1");
    ASSERT_TRUE(Asking(dns, "silent.test"));
    auto waiting = resolver.Begin("www.example.test", "10.0.0.1");
    GiveUpEveryLookUpBegunSoFar(clocks, resolver);
    ASSERT_TRUE(Finished(waiting));
    EXPECT_EQ(waiting->Error(), win::WSATRY_AGAIN);
    EXPECT_EQ(dns.Asked("www.example.test"), 0);

    // Its name was never asked for, so another client's look-up of it goes on.
    auto fresh = resolver.Begin("www.example.test", "10.0.0.2");
    ASSERT_TRUE(Finished(fresh));
    EXPECT_TRUE(fresh->Found());
    dns.Open();
    // The one given up takes no thread once the share frees.
    ASSERT_TRUE(Finished(stalled));
    EXPECT_TRUE(Eventually([&] {
        auto again = resolver.Begin("again.test", "10.0.0.1");
        return Finished(again) && again->Found();
    }));
    EXPECT_EQ(dns.Asked("www.example.test"), 1);
}

// A LAN whose machines keep asking for names of a domain whose DNS is down:
// their look-ups, judged hung, leave the places to others, and what hangs
// where no hung thread is left never takes the last places.
TEST_F(HostResolverOnePlaceEach, AddressesWhoseNamesHangLeaveAFreshAddressServed) {
    settings.hungThreads = 16;
    CHostResolver& resolver = StartResolver();
    std::vector<LookupPtr> stalled;
    for (int i = 0; i < 2; ++i)
        for (int address = 1; address <= 8; ++address)
            stalled.push_back(resolver.Begin("silent" + std::to_string(address) + "-" + std::to_string(i) + ".test",
                                             "10.0.1." + std::to_string(address)));
    // The first names of the eight addresses take the eight places.
    ASSERT_TRUE(Eventually([&] { return dns.SilentAsked() == 8; }));
    // Judged hung, they move on to hung threads; the addresses' second names
    // take places again, all but the two places kept for others.
    JudgeEveryLookUpAskedSoFar(clocks, resolver);
    ASSERT_TRUE(Eventually([&] { return dns.SilentAsked() == 14; }));
    JudgeEveryLookUpAskedSoFar(clocks, resolver);

    for (const std::string& client : {std::string("10.0.2.1"), CHostResolver::kDaemon}) {
        auto fresh = resolver.Begin("www.example.test", client);
        ASSERT_TRUE(Finished(fresh)) << client;
        EXPECT_TRUE(fresh->Found());
    }
    for (const auto& lookup : stalled) EXPECT_FALSE(lookup->Done());
}

// The same LAN a round later: the look-ups that hung have returned, and the
// machines ask for new names of the dead domain. Having hung lately, their
// addresses still leave the last places to others.
TEST_F(HostResolverOnePlaceEach, AddressesWhoseNamesHungLatelyLeaveAFreshAddressServed) {
    settings.hungThreads = 0;
    CHostResolver& resolver = StartResolver();
    auto round = [&](const std::string& prefix) {
        std::vector<LookupPtr> lookups;
        for (int address = 1; address <= 8; ++address)
            lookups.push_back(resolver.Begin(prefix + std::to_string(address) + ".test",
                                             "10.0.1." + std::to_string(address)));
        return lookups;
    };
    // The first round's names take every place, judged hung, then return.
    std::vector<LookupPtr> first = round("silent-first");
    ASSERT_TRUE(Eventually([&] { return dns.SilentAsked() == 8; }));
    JudgeEveryLookUpAskedSoFar(clocks, resolver);
    dns.Open();
    for (const auto& lookup : first) ASSERT_TRUE(Finished(lookup));
    dns.Close();

    std::vector<LookupPtr> second = round("silent-second");
    ASSERT_TRUE(Eventually([&] { return dns.SilentAsked() == 8 + 6; }));
    auto fresh = resolver.Begin("www.example.test", "10.0.2.1");
    ASSERT_TRUE(Finished(fresh));
    EXPECT_TRUE(fresh->Found());

    // Once they have not hung for a while, the addresses take every place again.
    clocks.Advance(31s);
    dns.Open();
    for (const auto& lookup : second) ASSERT_TRUE(Finished(lookup));
    dns.Close();
    std::vector<LookupPtr> third = round("silent-third");
    EXPECT_TRUE(Eventually([&] { return dns.SilentAsked() == 8 + 8 + 8; }));
}

// Machines that never asked before, for names of a domain whose names were
// just judged hung: they stand back for a fresh user with another name.
TEST_F(HostResolverOnePlaceEach, NamesOfADomainThatHangsLeaveAFreshAddressServed) {
    settings.hungThreads = 16;
    CHostResolver& resolver = StartResolver();
    std::vector<LookupPtr> stalled;
    for (int address = 1; address <= 20; ++address)
        stalled.push_back(resolver.Begin("silent" + std::to_string(address) + ".dead.example",
                                         "10.0.1." + std::to_string(address)));
    ASSERT_TRUE(Eventually([&] { return dns.SilentAsked() == 8; }));
    auto fresh = resolver.Begin("www.example.test", "10.0.2.1");
    EXPECT_FALSE(fresh->Done());
    JudgeEveryLookUpAskedSoFar(clocks, resolver);
    ASSERT_TRUE(Finished(fresh));
    EXPECT_TRUE(fresh->Found());
    // The domain's names take every place but the last ones.
    EXPECT_TRUE(Eventually([&] { return dns.SilentAsked() == 8 + 6; }));
}

// One name that hangs says nothing of the names beside it: not of those under
// the same public suffix (co.uk is nobody's domain), nor, when it is only
// slow, of the others of its own domain. Beside a dead domain's names, which
// stand back, fresh users' names of both are served at once.
TEST_F(HostResolverOnePlaceEach, OneNameThatHangsMakesNeitherItsSuffixNorItsDomainStandBack) {
    settings.hungThreads = 16;
    CHostResolver& resolver = StartResolver();
    std::vector<LookupPtr> stalled;
    stalled.push_back(resolver.Begin("silentshop.co.uk", "10.0.1.100"));
    stalled.push_back(resolver.Begin("slow.popular.example", "10.0.1.101"));
    for (int address = 1; address <= 20; ++address)
        stalled.push_back(resolver.Begin("silent" + std::to_string(address) + ".dead.example",
                                         "10.0.1." + std::to_string(address)));
    ASSERT_TRUE(Eventually([&] { return dns.SilentAsked() == 7 && dns.Asked("slow.popular.example") == 1; }));
    JudgeEveryLookUpAskedSoFar(clocks, resolver);
    // The dead domain's names take every place but the last ones.
    ASSERT_TRUE(Eventually([&] { return dns.SilentAsked() == 7 + 6; }));
    const std::map<std::string, std::string> fresh = {{"goodshop.co.uk", "10.0.2.1"},
                                                      {"www.popular.example", "10.0.2.2"}};
    for (const auto& [name, client] : fresh) {
        auto lookup = resolver.Begin(name, client);
        EXPECT_TRUE(Finished(lookup) && lookup->Found()) << name;
    }
    EXPECT_EQ(dns.SilentAsked(), 7 + 6);
}

// A LAN's first burst of names whose DNS never answers, each of a domain of
// its own and from addresses never heard of: nothing is known to hang yet.
// A fresh user asking for one name goes before the machines that ask for two
// once places free, not after every machine that asked before it.
TEST_F(HostResolverOnePlaceEach, AFreshAddressGoesBeforeABurstOfAddressesThatAskForSeveralNames) {
    settings.hungThreads = 16;
    CHostResolver& resolver = StartResolver();
    std::vector<LookupPtr> stalled;
    for (int address = 1; address <= 20; ++address)
        for (int i = 0; i < 2; ++i)
            stalled.push_back(resolver.Begin("silent" + std::to_string(i) + ".d" + std::to_string(address) + ".example",
                                             "10.0.1." + std::to_string(address)));
    ASSERT_TRUE(Eventually([&] { return dns.SilentAsked() == 8; }));
    auto fresh = resolver.Begin("www.example.test", "10.0.2.1");
    EXPECT_FALSE(fresh->Done());
    JudgeEveryLookUpAskedSoFar(clocks, resolver);
    ASSERT_TRUE(Finished(fresh));
    EXPECT_TRUE(fresh->Found());
}

TEST_F(HostResolverOnePlaceEach, AnAddresssNameThatAnswersIsNotHeldUpByItsNamesThatHang) {
    CHostResolver& resolver = StartResolver();
    auto stalled = resolver.Begin("silent.test", "10.0.0.1");
    auto good = resolver.Begin("www.example.test", "10.0.0.1");
    ASSERT_TRUE(Asking(dns, "silent.test"));
    EXPECT_FALSE(good->Done());
    JudgeEveryLookUpAskedSoFar(clocks, resolver);
    ASSERT_TRUE(Finished(good));
    EXPECT_TRUE(good->Found());
    EXPECT_FALSE(stalled->Done());
}

TEST_F(HostResolverOnePlaceEach, AGroupOfAddressesLeavesRoomInTheLinesForAnotherOne) {
    settings.waitingPerAddress = 4;
    settings.waitingInAll = 8;
    CHostResolver& resolver = StartResolver();
    // Two addresses, each with a name that hangs and more waiting behind it
    // than the lines of both hold.
    std::vector<LookupPtr> greedy;
    for (const char* client : {"10.0.1.1", "10.0.1.2"}) {
        greedy.push_back(resolver.Begin("silent.test", client));
        for (int i = 0; i < 6; ++i) greedy.push_back(resolver.Begin("name" + std::to_string(i) + ".test", client));
    }
    size_t refused = 0;
    for (const auto& lookup : greedy) refused += lookup->Done() && lookup->Error() == win::WSAENOBUFS;
    EXPECT_GT(refused, 0u);

    // A page of a third address that names more hosts than its share waits.
    auto first = resolver.Begin("silent-too.test", "10.0.2.1");
    auto second = resolver.Begin("www.example.test", "10.0.2.1");
    EXPECT_FALSE(second->Done());
    dns.Open();
    ASSERT_TRUE(Finished(second));
    EXPECT_TRUE(second->Found());
}

// A client that has gone lets go of its look-ups: those still waiting ask
// nothing and leave its line, which takes its next ones.
TEST_F(HostResolverOnePlaceEach, ALookUpLetGoOfWhileItWaitsAsksNothing) {
    settings.waitingPerAddress = 2;
    CHostResolver& resolver = StartResolver();
    auto stalled = resolver.Begin("silent.test", "10.0.0.1");
    ASSERT_TRUE(Asking(dns, "silent.test"));
    for (const char* name : {"gone1.test", "gone2.test"}) EXPECT_FALSE(resolver.Begin(name, "10.0.0.1")->Done());
    auto first = resolver.Begin("first.test", "10.0.0.1");
    auto second = resolver.Begin("second.test", "10.0.0.1");
    EXPECT_FALSE(first->Done());
    EXPECT_FALSE(second->Done());

    dns.Open();
    ASSERT_TRUE(Finished(stalled));
    ASSERT_TRUE(Finished(first));
    ASSERT_TRUE(Finished(second));
    EXPECT_TRUE(second->Found());
    EXPECT_EQ(dns.Asked("gone1.test"), 0);
    EXPECT_EQ(dns.Asked("gone2.test"), 0);
}

TEST(HostResolverFailures, AFailedNameFailsAtOnceForAWhile) {
    ShiftedClocks clocks;
    FakeDns dns;
    CHostResolver resolver(Steered(dns));
    auto first = resolver.Begin("missing.test", "10.0.0.1");
    ASSERT_TRUE(Finished(first));
    EXPECT_EQ(first->Error(), win::WSAHOST_NOT_FOUND);

    // Any client, any case of the name: the failure is the name's.
    auto remembered = resolver.Begin("MISSING.test", "10.0.0.2");
    ASSERT_TRUE(remembered->Done());
    EXPECT_EQ(remembered->Error(), win::WSAHOST_NOT_FOUND);
    EXPECT_EQ(dns.Asked("missing.test"), 1);

    clocks.Advance(31s);
    auto later = resolver.Begin("missing.test", "10.0.0.1");
    ASSERT_TRUE(Finished(later));
    EXPECT_EQ(dns.Asked("missing.test"), 2);

    // A name that was found is asked for again each time.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Finished(resolver.Begin("www.example.test", "10.0.0.1")));
    EXPECT_EQ(dns.Asked("www.example.test"), 2);
}

TEST(HostResolverFailures, AGivenUpNameIsRememberedAsFailed) {
    ShiftedClocks clocks;
    FakeDns dns;
    CHostResolver resolver(Steered(dns));
    auto silent = resolver.Begin("silent.test", "10.0.0.1");
    ASSERT_TRUE(Asking(dns, "silent.test"));
    GiveUpEveryLookUpBegunSoFar(clocks, resolver);
    ASSERT_TRUE(Finished(silent));
    // Other clients asking for the same silent name take no thread for it.
    auto again = resolver.Begin("silent.test", "10.0.0.2");
    ASSERT_TRUE(again->Done());
    EXPECT_EQ(again->Error(), win::WSATRY_AGAIN);
    EXPECT_EQ(dns.Asked("silent.test"), 1);
}

TEST(HostResolverFailures, TheRememberedNamesAreBounded) {
    ShiftedClocks clocks;
    FakeDns dns;
    auto settings = Steered(dns);
    settings.failuresRemembered = 2;
    CHostResolver resolver(settings);
    for (const char* name : {"missing1.test", "missing2.test", "missing3.test"}) {
        ASSERT_TRUE(Finished(resolver.Begin(name, "10.0.0.1")));
        clocks.Advance(1s);
    }
    // The oldest made room for the newest.
    ASSERT_TRUE(Finished(resolver.Begin("missing1.test", "10.0.0.1")));
    EXPECT_EQ(dns.Asked("missing1.test"), 2);
    ASSERT_TRUE(resolver.Begin("missing3.test", "10.0.0.1")->Done());
    EXPECT_EQ(dns.Asked("missing3.test"), 1);
}

} // namespace
