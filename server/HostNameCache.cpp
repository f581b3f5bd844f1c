/*
 * Remembers by address the names look-ups gave, the look-ups that failed and those still running,
 * all in one map under one lock. Find hands a connection a name or a shared look-up; once that is
 * done, its holders offer it to Take, which turns the entry into a name or a failure. FindName and
 * AddName serve names without a look-up. Age is judged only when an entry is touched or room is
 * needed, so entries that are over may linger in the map.
 */
#include "server/HostNameCache.h"

#include <algorithm>

HostNameCache::Known HostNameCache::Find(const std::string& address, int64_t now,
                                         const std::function<LookupPtr()>& start) {
    std::lock_guard<std::mutex> lock(m_Lock);
    auto found = Current(address, now);
    if (found != m_Entries.end()) {
        Entry& entry = found->second;
        if (entry.kind == Entry::Kind::Name) entry.stamp = now;
        return {entry.name, entry.lookup};
    }
    // Runs with the lock held, so `start` must not call back into this cache. If it yields null,
    // nothing is kept and the next Find tries again.
    LookupPtr lookup = start();
    if (!lookup) return {};
    MakeRoom(now);
    m_Entries[address] = {Entry::Kind::Asking, {}, lookup, now};
    return {{}, lookup};
}

bool HostNameCache::Take(const std::string& address, const LookupPtr& lookup, int64_t now) {
    std::lock_guard<std::mutex> lock(m_Lock);
    auto found = m_Entries.find(address);
    // The pointer tells whether the entry still waits for this very look-up. The first taker
    // resets it, so the others sharing it get false, as does one whose entry was evicted or
    // replaced.
    if (found == m_Entries.end() || found->second.lookup != lookup) return false;
    Entry& entry = found->second;
    entry.kind = lookup->Found() ? Entry::Kind::Name : Entry::Kind::Failed;
    entry.name = lookup->HostName();
    entry.lookup.reset();
    entry.stamp = now;
    return true;
}

bool HostNameCache::FindName(const std::string& address, std::string& name, int64_t now) {
    std::lock_guard<std::mutex> lock(m_Lock);
    auto found = Current(address, now);
    if (found == m_Entries.end() || found->second.kind != Entry::Kind::Name) return false;
    found->second.stamp = now;
    name = found->second.name;
    return true;
}

void HostNameCache::AddName(const std::string& address, const std::string& name, int64_t now) {
    std::lock_guard<std::mutex> lock(m_Lock);
    auto found = Current(address, now);
    if (found != m_Entries.end() && found->second.kind == Entry::Kind::Name) return;
    // Replacing a failed or asking entry adds none, so only a new address needs room.
    if (found == m_Entries.end()) MakeRoom(now);
    m_Entries[address] = {Entry::Kind::Name, name, nullptr, now};
}

void HostNameCache::Clear() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Entries.clear();
}

bool HostNameCache::Over(const Entry& entry, int64_t now) {
    switch (entry.kind) {
    // A name stamped 1000 still serves at 1600 and is over at 1601.
    case Entry::Kind::Name: return now - entry.stamp > kNameSeconds;
    case Entry::Kind::Failed: return now - entry.stamp > kFailureSeconds;
    // Over once its answer came and nobody took it for a name's time: the
    // look-up itself ends within the resolver's give-up time.
    case Entry::Kind::Asking: return entry.lookup->Done() && now - entry.stamp > kNameSeconds;
    }
    return true;
}

HostNameCache::Entries::iterator HostNameCache::Current(const std::string& address, int64_t now) {
    auto found = m_Entries.find(address);
    if (found == m_Entries.end() || !Over(found->second, now)) return found;
    m_Entries.erase(found);
    return m_Entries.end();
}

void HostNameCache::MakeRoom(int64_t now) {
    if (m_Entries.size() < kMaxAddresses) return;
    std::erase_if(m_Entries, [now](const auto& item) { return Over(item.second, now); });
    if (m_Entries.size() < kMaxAddresses) return;
    // All are still valid, so the lowest stamp goes, even that of a look-up under way: its holders
    // keep it alive, but their Take finds no entry.
    m_Entries.erase(std::min_element(m_Entries.begin(), m_Entries.end(), [](const auto& a, const auto& b) {
        return a.second.stamp < b.second.stamp;
    }));
}
