#pragma once
// Keeps a flood of identical failure lines out of a log: a line that one
// source wrote less than a second ago is counted instead of written. Once
// the second is over, the count is written as a line of its own (or added to
// the next identical line), so the log still tells how often it happened.
// Lines that carry a client's own text are judged by their kind instead, so
// a client that varies its text still gets one line a second.
#include "platform/Clocks.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class RepeatedLineThrottle {
public:
    using Clock = platform::SteadyClock;
    static constexpr std::chrono::seconds kWindow{1};

    // The line to write now; nothing when the same source wrote the same
    // line within the window.
    std::optional<std::string> Pass(const std::string& source, const std::string& line,
                                    Clock::time_point now = Clock::now());
    // The same for lines of one kind (the text they are made from): the
    // line to write now, nothing when the source wrote one of that kind
    // within the window. A count names the last line left out.
    std::optional<std::string> PassKind(const std::string& source, const std::string& kind, const std::string& line,
                                        Clock::time_point now = Clock::now());
    // The count lines of every window that is over and left lines out.
    // Before the earliest window is over it takes no lock: the readiness
    // wait asks on every cycle, and nearly always nothing has failed.
    std::vector<std::string> TakeDue(Clock::time_point now = Clock::now());
    // The count lines of every window with lines left out, over or not, and
    // a fresh start: for the end of a pass, so no count is lost.
    std::vector<std::string> TakeAll();
    // When the earliest window with lines left out is over; nothing when
    // none. Takes no lock.
    std::optional<Clock::time_point> NextDue() const;

    static std::string WithCount(const std::string& line, int leftOut);

private:
    struct Entry {
        Clock::time_point written;
        int leftOut = 0;
        std::string lastLine;
    };
    // Windows that are over and left nothing out are forgotten, so the
    // table holds only what came within the last second.
    void Prune(Clock::time_point now);
    // Notes, after a change under the lock, when the earliest window ends
    // and when the earliest one with lines left out does.
    void NoteWindowEnds();

    static constexpr Clock::rep kNever = Clock::time_point::max().time_since_epoch().count();

    std::mutex m_Lock;
    std::map<std::pair<std::string, std::string>, Entry> m_Entries;
    // Ticks of the steady clock; kNever while there is none.
    std::atomic<Clock::rep> m_EarliestEnd{kNever};
    std::atomic<Clock::rep> m_EarliestDue{kNever};
};
