#pragma once
// The names whose look-up failed a moment ago, each with its Winsock code,
// so that the next look-up of one fails at once. Bounded; every entry is
// kept for the same time, so the oldest is forgotten first.
//
// A failure that hung (given up, or answered only after a long wait) costs a
// thread for as long as the DNS waits whenever it is asked again; one that
// came back at once costs nothing much. Clients choose the names, and any
// client can make quick failures as fast as it likes: were the memory shared
// alike, a group of clients asking for names that don't exist would push the
// hung names out, and every user's next look-up of them would hang a thread
// again. So quick failures make room among themselves first, and a hung one
// goes only when nothing but hung ones is left.
#include "platform/Clocks.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

class NameFailureMemory {
public:
    using Moment = platform::SteadyClock::time_point;

    NameFailureMemory(size_t capacity, std::chrono::milliseconds keep) : m_Capacity(capacity), m_Keep(keep) {}

    // The code of the name's failure while it is remembered, else 0.
    int32_t Find(const std::string& key, Moment now);
    // `hung`: the failure came only after a long wait, or none came.
    void Remember(const std::string& key, int32_t error, bool hung, Moment now);
    // A name that was found fails no longer.
    void Forget(const std::string& key) { m_Entries.erase(key); }
    size_t Size() const { return m_Entries.size(); }

private:
    struct Entry {
        int32_t error = 0;
        bool hung = false;
        Moment until;
    };
    // Names in the order they were remembered, one queue per kind; a name
    // remembered again or forgotten leaves a stale item behind, told apart
    // by its time.
    using Order = std::deque<std::pair<Moment, std::string>>;

    bool Current(const Order::value_type& item, bool hung) const;
    // Drops the stale and expired items at the queue's front, and with
    // `one` the first current one as well; true when it dropped a current one.
    bool DropFront(Order& order, bool hung, Moment now, bool one);

    const size_t m_Capacity;
    const std::chrono::milliseconds m_Keep;
    std::unordered_map<std::string, Entry> m_Entries;
    Order m_Quick;
    Order m_Hung;
};
