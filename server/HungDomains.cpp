/*
 * Counts, per domain, the distinct names that hung lately, and reports the domain as held once
 * enough of them still count. Each Hung call renews the domain's time and appends it to a queue,
 * which therefore runs from oldest to newest as long as callers pass times that don't go back.
 * Expiry and eviction both work from the queue's front. Nothing here locks, so threads sharing an
 * object must take turns.
 */
#include "server/HungDomains.h"

#include <algorithm>

HungDomains::HungDomains(size_t capacity, std::chrono::milliseconds keep, size_t namesToHang)
    : m_Capacity(std::max<size_t>(capacity, 1)), m_Keep(keep), m_NamesToHang(std::max<size_t>(namesToHang, 1)) {}

void HungDomains::Hung(const std::string& domain, const std::string& name, Moment now) {
    DropExpired(now);
    if (!m_Domains.count(domain)) MakeRoom();
    Names& names = m_Domains[domain];
    const Moment until = now + m_Keep;
    // The domain outlives its older names, as each new one renews it, so names expire singly. With
    // a keep of 10 s, one hung at 0 no longer counts at 10.
    std::erase_if(names.hung, [now](const auto& item) { return item.second <= now; });
    auto same = std::find_if(names.hung.begin(), names.hung.end(), [&](const auto& item) { return item.first == name; });
    // A name that hangs again only lasts longer; it must not count twice towards the threshold.
    if (same != names.hung.end()) {
        same->second = until;
    } else if (names.hung.size() < m_NamesToHang) {
        names.hung.emplace_back(name, until);
    } else {
        // Full: the name that hung longest ago makes room.
        auto oldest = std::min_element(names.hung.begin(), names.hung.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        *oldest = {name, until};
    }
    names.until = until;
    m_Order.emplace_back(until, domain);
    // Stale items never outnumber the domains by much.
    if (m_Order.size() > 2 * m_Capacity + 16) {
        std::erase_if(m_Order, [this](const auto& item) {
            auto found = m_Domains.find(item.second);
            return found == m_Domains.end() || found->second.until != item.first;
        });
    }
}

void HungDomains::Answered(const std::string& domain) { m_Domains.erase(domain); }

bool HungDomains::Holds(const std::string& domain, Moment now) const {
    auto found = m_Domains.find(domain);
    if (found == m_Domains.end()) return false;
    const auto& hung = found->second.hung;
    // Counts afresh because expired names stay stored until the next Hung.
    return static_cast<size_t>(std::count_if(hung.begin(), hung.end(),
                                             [now](const auto& item) { return item.second > now; })) >= m_NamesToHang;
}

void HungDomains::DropExpired(Moment now) {
    while (!m_Order.empty() && m_Order.front().first <= now) PopOldest();
}

// Popping a stale item frees no domain, hence the loop.
void HungDomains::MakeRoom() {
    while (m_Domains.size() >= m_Capacity && !m_Order.empty()) PopOldest();
}

void HungDomains::PopOldest() {
    auto found = m_Domains.find(m_Order.front().second);
    // Differing times mean the domain was named again later, and a newer item stands for it.
    if (found != m_Domains.end() && found->second.until == m_Order.front().first) m_Domains.erase(found);
    m_Order.pop_front();
}
