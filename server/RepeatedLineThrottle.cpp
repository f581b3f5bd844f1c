/*
 * Decides for each line whether it is written now or counted. PassClient looks up the entry for
 * source, kind and client, applies that entry's cap and then asks TakeShare for room in the shared
 * window. Refusals by the entry are counted there, refusals by the window in an overflow per
 * source and kind; TakeDue and TakeAll turn both into count lines. The private helpers expect
 * m_Lock to be held, and NoteWindowEnds must follow changes, since TakeDue and NextDue read its
 * atomics without the lock.
 */
#include "server/RepeatedLineThrottle.h"

#include <algorithm>

namespace {

RepeatedLineThrottle::Clock::rep Ticks(RepeatedLineThrottle::Clock::time_point when) {
    return when.time_since_epoch().count();
}

} // namespace

std::string RepeatedLineThrottle::WithCount(const std::string& line, int leftOut) {
    return line + " [" + std::to_string(leftOut) + " weitere dieser Art ausgelassen]";
}

std::optional<std::string> RepeatedLineThrottle::Pass(const std::string& source, const std::string& line,
                                                      Clock::time_point now) {
    // The line serves as its own kind, so only identical texts share an entry.
    return PassClient({}, source, line, line, Naming::Thinned, now);
}

std::optional<std::string> RepeatedLineThrottle::PassKind(const std::string& source, const std::string& kind,
                                                          const std::string& line, Clock::time_point now) {
    return PassClient({}, source, kind, line, Naming::Thinned, now);
}

std::optional<std::string> RepeatedLineThrottle::PassClient(const std::string& client, const std::string& source,
                                                            const std::string& kind, const std::string& line,
                                                            Naming naming, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_Lock);
    // Pruning first means an entry found below with its window over still has a count to carry.
    Prune(now);
    auto [found, added] = m_Entries.try_emplace({source, kind, client}, Entry(now, naming));
    Entry& entry = found->second;
    // A window over: the next line carries the count of those it left out.
    int carried = 0;
    if (!added && now - entry.opened >= kWindow) {
        carried = entry.leftOut;
        entry = Entry(now, naming);
    }
    std::optional<std::string> written;
    // Tested before TakeShare, so a repeat uses up no share. Thinned lines at 0, 0.2 and 0.4 s
    // give one written and leftOut 2; the next at 1.1 s is written with "[2 weitere ...]".
    if (entry.written >= CapsOf(naming).perEntry) {
        ++entry.leftOut;
        entry.lastLine = line;
    } else if (!TakeShare(naming, client, now)) {
        // The entry was already reset, so its old count moves along with this line: 2 carried
        // become 3.
        CountOver({source, kind}, carried + 1, line, now);
        // An entry that wrote nothing holds no count either; dropping it keeps refused addresses
        // from filling the map.
        if (entry.written == 0) m_Entries.erase(found);
    } else {
        ++entry.written;
        written = carried > 0 ? WithCount(line, carried) : line;
    }
    NoteWindowEnds();
    return written;
}

bool RepeatedLineThrottle::TakeShare(Naming naming, const std::string& client, Clock::time_point now) {
    Window& window = m_Windows[naming == Naming::Each ? 1 : 0];
    // A window opens with the first request after the last one ended, and replacing it also
    // empties byAddress.
    if (now - window.opened >= kWindow) window = Window(now);
    const Caps& caps = CapsOf(naming);
    // Checked before the address is looked up, so byAddress never gains more than inAll addresses
    // a window.
    if (window.inAll >= caps.inAll) return false;
    // The daemon's own lines are bounded by the window alone.
    if (!client.empty()) {
        int& own = window.byAddress[client];
        if (own >= caps.perAddress) return false;
        ++own;
    }
    ++window.inAll;
    return true;
}

void RepeatedLineThrottle::CountOver(const KindKey& kind, int leftOut, const std::string& lastLine,
                                     Clock::time_point now) {
    // An existing overflow keeps its start time, so further lines cannot postpone its count line.
    Overflow& overflow = m_Overflows.try_emplace(kind, Overflow(now)).first->second;
    overflow.leftOut += leftOut;
    overflow.lastLine = lastLine;
}

std::vector<std::string> RepeatedLineThrottle::TakeDue(Clock::time_point now) {
    std::vector<std::string> lines;
    // Compares with the end of any window, not just those with counts, so that idle entries get
    // pruned too.
    if (Ticks(now) < m_EarliestEnd.load(std::memory_order_acquire)) return lines;
    std::lock_guard<std::mutex> lock(m_Lock);
    for (auto it = m_Entries.begin(); it != m_Entries.end();) {
        Entry& entry = it->second;
        if (entry.leftOut == 0 || now - entry.opened < kWindow) {
            ++it;
            continue;
        }
        // The count line opens the entry's next window, in the share of its
        // address; beyond that share it is counted with the kind's others.
        const auto& [source, kind, client] = it->first;
        if (TakeShare(entry.naming, client, now)) {
            lines.push_back(WithCount(entry.lastLine, entry.leftOut));
            entry = Entry(now, entry.naming, 1);
            ++it;
        } else {
            // A new overflow starts at now, so the loop below leaves it for a later call.
            CountOver({source, kind}, entry.leftOut, entry.lastLine, now);
            it = m_Entries.erase(it);
        }
    }
    for (auto it = m_Overflows.begin(); it != m_Overflows.end();) {
        if (now - it->second.since < kWindow) {
            ++it;
            continue;
        }
        lines.push_back(WithCount(it->second.lastLine, it->second.leftOut));
        it = m_Overflows.erase(it);
    }
    Prune(now);
    NoteWindowEnds();
    return lines;
}

std::vector<std::string> RepeatedLineThrottle::TakeAll() {
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> lock(m_Lock);
    for (const auto& [key, entry] : m_Entries)
        if (entry.leftOut > 0) lines.push_back(WithCount(entry.lastLine, entry.leftOut));
    // An overflow needs no test for zero, because CountOver is called with at least 1.
    for (const auto& [key, overflow] : m_Overflows) lines.push_back(WithCount(overflow.lastLine, overflow.leftOut));
    m_Entries.clear();
    m_Overflows.clear();
    for (Window& window : m_Windows) window = Window{};
    NoteWindowEnds();
    return lines;
}

std::optional<RepeatedLineThrottle::Clock::time_point> RepeatedLineThrottle::NextDue() const {
    const Clock::rep due = m_EarliestDue.load(std::memory_order_acquire);
    if (due == kNever) return std::nullopt;
    return Clock::time_point(Clock::duration(due));
}

void RepeatedLineThrottle::Prune(Clock::time_point now) {
    std::erase_if(m_Entries,
                  [now](const auto& item) { return item.second.leftOut == 0 && now - item.second.opened >= kWindow; });
}

void RepeatedLineThrottle::NoteWindowEnds() {
    // An entry with nothing left out moves only the end, so NextDue does not wake a caller for it.
    Clock::rep end = kNever, due = kNever;
    for (const auto& [key, entry] : m_Entries) {
        const Clock::rep over = Ticks(entry.opened + kWindow);
        end = std::min(end, over);
        if (entry.leftOut > 0) due = std::min(due, over);
    }
    for (const auto& [key, overflow] : m_Overflows) {
        const Clock::rep over = Ticks(overflow.since + kWindow);
        end = std::min(end, over);
        due = std::min(due, over);
    }
    m_EarliestEnd.store(end, std::memory_order_release);
    m_EarliestDue.store(due, std::memory_order_release);
}
