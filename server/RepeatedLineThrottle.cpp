#include "server/RepeatedLineThrottle.h"

#include <algorithm>

namespace {

RepeatedLineThrottle::Clock::rep Ticks(RepeatedLineThrottle::Clock::time_point when) {
    return when.time_since_epoch().count();
}

} // namespace

std::string RepeatedLineThrottle::WithCount(const std::string& line, int leftOut) {
    return line + " [" + std::to_string(leftOut) + " more like it left out]";
}

std::optional<std::string> RepeatedLineThrottle::Pass(const std::string& source, const std::string& line,
                                                      Clock::time_point now) {
    return PassKind(source, line, line, now);
}

std::optional<std::string> RepeatedLineThrottle::PassKind(const std::string& source, const std::string& kind,
                                                          const std::string& line, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_Lock);
    Prune(now);
    auto [found, added] = m_Entries.try_emplace({source, kind}, Entry{now, 0, {}});
    std::optional<std::string> written;
    Entry& entry = found->second;
    if (added) {
        written = line;
    } else if (now - entry.written < kWindow) {
        ++entry.leftOut;
        entry.lastLine = line;
    } else {
        written = entry.leftOut > 0 ? WithCount(line, entry.leftOut) : line;
        entry = Entry{now, 0, {}};
    }
    NoteWindowEnds();
    return written;
}

std::vector<std::string> RepeatedLineThrottle::TakeDue(Clock::time_point now) {
    std::vector<std::string> lines;
    if (Ticks(now) < m_EarliestEnd.load(std::memory_order_acquire)) return lines;
    std::lock_guard<std::mutex> lock(m_Lock);
    for (auto& [key, entry] : m_Entries) {
        if (entry.leftOut == 0 || now - entry.written < kWindow) continue;
        lines.push_back(WithCount(entry.lastLine, entry.leftOut));
        entry = Entry{now, 0, {}};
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
    m_Entries.clear();
    NoteWindowEnds();
    return lines;
}

std::optional<RepeatedLineThrottle::Clock::time_point> RepeatedLineThrottle::NextDue() const {
    const Clock::rep due = m_EarliestDue.load(std::memory_order_acquire);
    if (due == kNever) return std::nullopt;
    return Clock::time_point(Clock::duration(due));
}

void RepeatedLineThrottle::Prune(Clock::time_point now) {
    std::erase_if(m_Entries, [now](const auto& item) {
        return item.second.leftOut == 0 && now - item.second.written >= kWindow;
    });
}

void RepeatedLineThrottle::NoteWindowEnds() {
    Clock::rep end = kNever, due = kNever;
    for (const auto& [key, entry] : m_Entries) {
        const Clock::rep over = Ticks(entry.written + kWindow);
        end = std::min(end, over);
        if (entry.leftOut > 0) due = std::min(due, over);
    }
    m_EarliestEnd.store(end, std::memory_order_release);
    m_EarliestDue.store(due, std::memory_order_release);
}
