/*
 * Remembers keys for a fixed time, with a map for the answer and a queue for the order of expiry.
 * Remember drops expired keys, makes room and records the new time in both. Callers must serialise
 * their calls, since no lock is taken.
 */
#include "server/RecentHangs.h"

void RecentHangs::Remember(const std::string& key, Moment now) {
    DropExpired(now);
    const Moment until = now + m_Keep;
    if (!m_Until.count(key)) {
        // Full: the oldest key makes room.
        while (m_Until.size() >= m_Capacity && !m_Order.empty()) {
            auto found = m_Until.find(m_Order.front().second);
            // A differing time means the key was remembered again later, so only the queue item
            // goes.
            if (found != m_Until.end() && found->second == m_Order.front().first) m_Until.erase(found);
            m_Order.pop_front();
        }
    }
    m_Until[key] = until;
    m_Order.emplace_back(until, key);
    // Stale items never outnumber the keys by much.
    if (m_Order.size() > 2 * m_Capacity + 16) {
        // With a capacity of 100 this sweep starts at 217 items.
        std::erase_if(m_Order, [this](const auto& item) {
            auto found = m_Until.find(item.second);
            return found == m_Until.end() || found->second != item.first;
        });
    }
}

bool RecentHangs::Holds(const std::string& key, Moment now) {
    auto found = m_Until.find(key);
    // The time is compared here because expired keys stay in the map until the next Remember.
    return found != m_Until.end() && found->second > now;
}

void RecentHangs::DropExpired(Moment now) {
    while (!m_Order.empty() && m_Order.front().first <= now) {
        auto found = m_Until.find(m_Order.front().second);
        if (found != m_Until.end() && found->second == m_Order.front().first) m_Until.erase(found);
        m_Order.pop_front();
    }
}
