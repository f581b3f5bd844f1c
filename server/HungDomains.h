#pragma once
// Domains whose names hang: several distinct names of the domain were judged
// hung a moment ago, and none of its names has answered since. One name that
// hangs, or that answers late, says nothing of its domain's other names; a
// domain whose DNS servers are down shows itself by name after name. The
// resolver keeps the look-ups of such a domain out of the places it holds for
// everybody else for a while. Bounded; every domain is kept for the same time
// from its latest name, so the one longest quiet is forgotten first.
#include "platform/Clocks.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class HungDomains {
public:
    using Moment = platform::SteadyClock::time_point;

    // `namesToHang` distinct names must have hung within `keep` (at least one).
    HungDomains(size_t capacity, std::chrono::milliseconds keep, size_t namesToHang);

    // A look-up of `name`, of `domain`, hung.
    void Hung(const std::string& domain, const std::string& name, Moment now);
    // A name of the domain answered: its DNS works, whatever hung before.
    void Answered(const std::string& domain);
    bool Holds(const std::string& domain, Moment now) const;
    size_t Size() const { return m_Domains.size(); }

private:
    struct Names {
        // The latest names that hung and until when each counts, at most
        // namesToHang of them.
        std::vector<std::pair<std::string, Moment>> hung;
        // The latest of those times: the domain's place in m_Order.
        Moment until;
    };
    void DropExpired(Moment now);
    // Full: the domain longest quiet makes room.
    void MakeRoom();
    // Drops the oldest item of m_Order, and its domain unless named since.
    void PopOldest();

    const size_t m_Capacity;
    const std::chrono::milliseconds m_Keep;
    const size_t m_NamesToHang;
    std::unordered_map<std::string, Names> m_Domains;
    // In the order their names hung; a domain named again, or answered,
    // leaves a stale item, told apart by its time.
    std::deque<std::pair<Moment, std::string>> m_Order;
};
