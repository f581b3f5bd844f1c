#pragma once
// The peers' names of [ALLGEMEIN] ResolveHostNames=1, by address. A name is
// kept 600 s after its last use. A failed look-up is kept 60 s, so an
// address without a name is not asked for (nor its failure logged) again at
// each of its connections. A look-up under way is kept too, and every new
// connection of its address shares it: an address is asked for once,
// however many connections it opens before the answer comes. Bounded: a new
// address makes room by those that are over, else by the one used longest
// ago. Safe for any thread; times are seconds since 1970.
#include "server/CHostResolver.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class HostNameCache {
public:
    using LookupPtr = std::shared_ptr<CHostResolver::Lookup>;
    static constexpr int64_t kNameSeconds = 600;
    static constexpr int64_t kFailureSeconds = 60;
    static constexpr size_t kMaxAddresses = 10000;

    // What a new connection of an address starts with: the name, or the
    // look-up to take it from (under way, or done and not yet taken); both
    // empty when the address failed a moment ago.
    struct Known {
        std::string name;
        LookupPtr lookup;
    };
    // On a miss, `start` begins the address's look-up, which is kept.
    Known Find(const std::string& address, int64_t now, const std::function<LookupPtr()>& start);
    // Keeps a done look-up's answer for the address: true when this call
    // kept it, that is for the first of the connections sharing it.
    bool Take(const std::string& address, const LookupPtr& lookup, int64_t now);

    // True on a fresh name, which is kept another 600 s.
    bool FindName(const std::string& address, std::string& name, int64_t now);
    // Keeps a name, unless the address has one already.
    void AddName(const std::string& address, const std::string& name, int64_t now);
    void Clear();

private:
    struct Entry {
        enum class Kind { Name, Failed, Asking } kind = Kind::Asking;
        std::string name;
        LookupPtr lookup;
        // When the name was kept or last used, the failure came, or the
        // look-up began.
        int64_t stamp = 0;
    };
    using Entries = std::unordered_map<std::string, Entry>;

    static bool Over(const Entry& entry, int64_t now);
    // With the lock held: the address's entry, unless it is over (then it goes).
    Entries::iterator Current(const std::string& address, int64_t now);
    // With the lock held: room for one more address.
    void MakeRoom(int64_t now);

    std::mutex m_Lock;
    Entries m_Entries;
};
