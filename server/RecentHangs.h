#pragma once
// Keys (client addresses, domains) whose name look-ups hung a moment ago.
// A machine whose look-up hung, or a domain whose names hang, is as likely to
// hang on its next name: the resolver keeps such look-ups out of the places
// it holds for everybody else for a while, also once the one that hung has
// returned. Bounded; every key is kept for the same time, so the oldest is
// forgotten first.
#include "platform/Clocks.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

class RecentHangs {
public:
    using Moment = platform::SteadyClock::time_point;

    RecentHangs(size_t capacity, std::chrono::milliseconds keep) : m_Capacity(capacity), m_Keep(keep) {}

    void Remember(const std::string& key, Moment now);
    bool Holds(const std::string& key, Moment now);
    size_t Size() const { return m_Until.size(); }

private:
    void DropExpired(Moment now);

    const size_t m_Capacity;
    const std::chrono::milliseconds m_Keep;
    std::unordered_map<std::string, Moment> m_Until;
    // In the order remembered; a key remembered again leaves a stale item,
    // told apart by its time.
    std::deque<std::pair<Moment, std::string>> m_Order;
};
