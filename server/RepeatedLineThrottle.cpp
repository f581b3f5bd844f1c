#include "server/RepeatedLineThrottle.h"

std::string RepeatedLineThrottle::WithCount(const std::string& line, int leftOut) {
    return line + " [" + std::to_string(leftOut) + " more like it left out]";
}

std::optional<std::string> RepeatedLineThrottle::Pass(const std::string& source, const std::string& line,
                                                      Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_Lock);
    Prune(now);
    auto [found, added] = m_Entries.try_emplace({source, line}, Entry{now, 0});
    if (added) return line;
    Entry& entry = found->second;
    if (now - entry.written < kWindow) {
        ++entry.leftOut;
        return std::nullopt;
    }
    const int leftOut = entry.leftOut;
    entry = Entry{now, 0};
    return leftOut > 0 ? WithCount(line, leftOut) : line;
}

std::vector<std::string> RepeatedLineThrottle::TakeDue(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_Lock);
    std::vector<std::string> lines;
    for (auto& [key, entry] : m_Entries) {
        if (entry.leftOut == 0 || now - entry.written < kWindow) continue;
        lines.push_back(WithCount(key.second, entry.leftOut));
        entry = Entry{now, 0};
    }
    Prune(now);
    return lines;
}

std::optional<RepeatedLineThrottle::Clock::time_point> RepeatedLineThrottle::NextDue() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    std::optional<Clock::time_point> due;
    for (const auto& [key, entry] : m_Entries)
        if (entry.leftOut > 0 && (!due || entry.written + kWindow < *due)) due = entry.written + kWindow;
    return due;
}

void RepeatedLineThrottle::Prune(Clock::time_point now) {
    std::erase_if(m_Entries, [now](const auto& item) {
        return item.second.leftOut == 0 && now - item.second.written >= kWindow;
    });
}
