/*
 * Holds failed look-ups in a map, with two queues that give the order of eviction. Remember clears
 * the queue fronts, makes room if needed, then writes the same expiry time to map and queue. Find
 * erases only the map entry and leaves its queue item for DropFront. No lock is taken here, so
 * callers must serialise their calls.
 */
#include "server/NameFailureMemory.h"

int32_t NameFailureMemory::Find(const std::string& key, Moment now) {
    auto found = m_Entries.find(key);
    if (found == m_Entries.end()) return 0;
    if (found->second.until > now) return found->second.error;
    m_Entries.erase(found);
    return 0;
}

void NameFailureMemory::Remember(const std::string& key, int32_t error, bool hung, Moment now) {
    if (m_Capacity == 0) return;
    // Fronts that are stale or over go at every call, so the queues hold
    // little more than the names remembered.
    DropFront(m_Quick, false, now, false);
    DropFront(m_Hung, true, now, false);
    if (m_Entries.size() >= m_Capacity && !m_Entries.count(key)) {
        if (!DropFront(m_Quick, false, now, true)) DropFront(m_Hung, true, now, true);
    }
    const Moment until = now + m_Keep;
    m_Entries[key] = {error, hung, until};
    (hung ? m_Hung : m_Quick).emplace_back(until, key);
}

// A name remembered with expiry 15 and again with 17 has two items; only the one with 17 matches
// the entry, so dropping the other leaves the entry alone.
bool NameFailureMemory::Current(const Order::value_type& item, bool hung) const {
    auto found = m_Entries.find(item.second);
    return found != m_Entries.end() && found->second.hung == hung && found->second.until == item.first;
}

bool NameFailureMemory::DropFront(Order& order, bool hung, Moment now, bool one) {
    while (!order.empty()) {
        const auto& item = order.front();
        const bool current = Current(item, hung);
        if (current && item.first > now) {
            if (!one) return false;
            m_Entries.erase(item.second);
            order.pop_front();
            return true;
        }
        if (current) m_Entries.erase(item.second);
        order.pop_front();
    }
    return false;
}
