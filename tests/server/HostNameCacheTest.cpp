/*
 * Checks a cache of host names by address, with times passed in as plain seconds so that nothing
 * waits for a real clock. Find gives a kept name or a look-up to wait for, starting one through
 * the function handed in only if needed. Once that look-up is done, Take stores its answer, and
 * later calls are served from the cache. The resolver here holds its answers back until told,
 * which lets a test act while a look-up is still running.
 */
#include "server/HostNameCache.h"

#include "platform/WinsockConstants.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>

namespace {

using LookupPtr = HostNameCache::LookupPtr;

// A resolver whose address look-ups wait until the test lets them answer:
// 10.0.0.1 is "one.example", every other address has no name.
class HeldResolver {
public:
    HeldResolver() : m_Resolver(Settings()) {}
    // Releases look-ups that still wait, before m_Resolver is destroyed; they would otherwise
    // block on a promise that is never set.
    ~HeldResolver() { Answer(); }

    // The function counts its calls, which shows how often the cache really started a look-up. It
    // refers to this object and must not outlive it.
    std::function<LookupPtr()> Starter(const std::string& address) {
        return [this, address] {
            ++m_Started;
            return m_Resolver.BeginNameOf(address, address);
        };
    }
    void Answer() {
        // A promise can be set only once and throws the second time. The exchange lets the
        // destructor call this after a test already has.
        if (!m_Answered.exchange(true)) m_Open.set_value();
    }
    int Started() const { return m_Started; }

private:
    CHostResolver::Settings Settings() {
        CHostResolver::Settings settings;
        // The future can be fetched from the promise only once. Sharing it makes the function
        // copyable and lets several look-ups wait on it.
        settings.lookUpName = [open = m_Open.get_future().share()](uint32_t address, std::string& name) {
            open.wait();
            // Both values are in network byte order, as inet_addr returns it.
            if (address != inet_addr("10.0.0.1")) return win::WSAHOST_NOT_FOUND;
            name = "one.example";
            return 0;
        };
        return settings;
    }

    // Must stand before m_Resolver: Settings uses it while m_Resolver is being built, and it has
    // to outlast the resolver.
    std::promise<void> m_Open;
    std::atomic<bool> m_Answered{false};
    std::atomic<int> m_Started{0};
    CHostResolver m_Resolver;
};

// Answer only releases the look-up, which finishes in its own time, so the tests poll for it.
bool Finished(const LookupPtr& lookup) {
    return Eventually([&] { return lookup->Done(); });
}

TEST(HostNameCache, AnAddressIsAskedForOnceAndItsNameKeptTenMinutesAfterItsLastUse) {
    HeldResolver resolver;
    HostNameCache cache;
    const auto start = resolver.Starter("10.0.0.1");
    // Connections that come while the look-up runs share it.
    auto first = cache.Find("10.0.0.1", 1000, start);
    auto second = cache.Find("10.0.0.1", 1001, start);
    ASSERT_TRUE(first.lookup);
    EXPECT_EQ(second.lookup, first.lookup);
    EXPECT_EQ(resolver.Started(), 1);

    resolver.Answer();
    ASSERT_TRUE(Finished(first.lookup));
    // The first connection to take the answer keeps it for all.
    EXPECT_TRUE(cache.Take("10.0.0.1", second.lookup, 1002));
    EXPECT_FALSE(cache.Take("10.0.0.1", first.lookup, 1002));
    // Each use starts the 600 s anew. Stored at 1002 the name would lapse after 1602; the use at
    // 1500 carries it past 2000, and the use at 2000 carries it to 2600.
    EXPECT_EQ(cache.Find("10.0.0.1", 1500, start).name, "one.example");
    std::string name;
    EXPECT_TRUE(cache.FindName("10.0.0.1", name, 2000));
    EXPECT_EQ(name, "one.example");
    EXPECT_EQ(resolver.Started(), 1);

    // Unused for more than 600 s, it is asked for again.
    EXPECT_TRUE(cache.Find("10.0.0.1", 2601, start).lookup);
    EXPECT_EQ(resolver.Started(), 2);
}

TEST(HostNameCache, AnAddressWithoutANameIsNotAskedForAgainForAMinute) {
    HeldResolver resolver;
    resolver.Answer();
    HostNameCache cache;
    const auto start = resolver.Starter("10.0.0.2");
    auto asked = cache.Find("10.0.0.2", 1000, start);
    ASSERT_TRUE(Finished(asked.lookup));
    // A failed look-up is taken as well, so that the missing name is remembered.
    EXPECT_TRUE(cache.Take("10.0.0.2", asked.lookup, 1000));

    // Asking at 1060 doesn't prolong the minute: counted from 1000 it is over at 1061, and a new
    // look-up starts.
    auto again = cache.Find("10.0.0.2", 1060, start);
    EXPECT_TRUE(again.name.empty());
    EXPECT_FALSE(again.lookup);
    std::string name;
    EXPECT_FALSE(cache.FindName("10.0.0.2", name, 1060));
    EXPECT_EQ(resolver.Started(), 1);

    EXPECT_TRUE(cache.Find("10.0.0.2", 1061, start).lookup);
    EXPECT_EQ(resolver.Started(), 2);
}

TEST(HostNameCache, ANewAddressMakesRoomByTheOneUsedLongestAgo) {
    HostNameCache cache;
    // Kept at 1000, 1001, then all at 1002.
    for (size_t i = 0; i < HostNameCache::kMaxAddresses; ++i)
        cache.AddName("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), "host.example",
                      1000 + static_cast<int64_t>(std::min<size_t>(i, 2)));
    std::string name;
    // The first one is used again: the one used longest ago is now the second.
    ASSERT_TRUE(cache.FindName("10.1.0.0", name, 1500));
    cache.AddName("10.2.0.0", "new.example", 1500);
    EXPECT_TRUE(cache.FindName("10.2.0.0", name, 1500));
    EXPECT_TRUE(cache.FindName("10.1.0.0", name, 1500));
    EXPECT_FALSE(cache.FindName("10.1.0.1", name, 1500));
    EXPECT_TRUE(cache.FindName("10.1.0.2", name, 1500));
}

} // namespace
