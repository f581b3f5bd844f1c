#pragma once
// Keeps floods of failure lines out of a log, while every client's lines
// still reach it. Every line a client can cause goes through here, by its
// kind (the text it is made from, so a client that varies the text it puts
// in still makes lines of one kind), its source (the service) and the client
// address it is for:
// - A kind's lines for one address: one a window (kWindow); those left out
//   are counted, and the count is written once the window is over (or added
//   to the next line of the kind), naming the last line it stands for.
// - Lines each of which the administrator needs (a blocked login pair) are
//   named each, up to kEach.perEntry a window for one address.
// - One address's lines of all kinds: at most `perAddress` a window, so no
//   client's flood takes the share of the others.
// - All addresses' lines together: at most `inAll` a window, so that many
//   addresses can't flood the log either. Lines beyond an address's or the
//   window's share are counted by kind and source, and written as one count
//   line a kind once the window is over.
// So a second of the log holds at most kThinned.inAll + kEach.inAll lines and
// one count line a kind, however many clients send whatever they like: the
// 64 KB the log keeps by default holds its start-up lines through such a
// burst. Lines of the daemon's own (no client address) share the window's
// bound, not an address's.
#include "platform/Clocks.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

class RepeatedLineThrottle {
public:
    using Clock = platform::SteadyClock;
    static constexpr std::chrono::seconds kWindow{1};

    enum class Naming {
        // One line a window per address and kind; the rest counted.
        Thinned,
        // Each line named, up to kEach.perEntry a window per address and kind.
        Each,
    };
    struct Caps {
        // Lines of one kind for one address, a window.
        int perEntry;
        // Lines of all kinds for one address, a window.
        int perAddress;
        // Lines of all addresses, a window.
        int inAll;
    };
    static constexpr Caps kThinned{.perEntry = 1, .perAddress = 4, .inAll = 10};
    static constexpr Caps kEach{.perEntry = 5, .perAddress = 5, .inAll = 20};

    // The line to write now for the client address `client` (empty: the
    // daemon's own); nothing when it is counted instead.
    std::optional<std::string> PassClient(const std::string& client, const std::string& source,
                                          const std::string& kind, const std::string& line,
                                          Naming naming = Naming::Thinned, Clock::time_point now = Clock::now());
    // Lines of no client: identical ones of a source once a window.
    std::optional<std::string> Pass(const std::string& source, const std::string& line,
                                    Clock::time_point now = Clock::now());
    // Lines of no client by kind.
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
    // A kind's lines of one source for one address.
    struct Entry {
        Entry(Clock::time_point opened, Naming naming, int written = 0)
            : opened(opened), naming(naming), written(written) {}
        Clock::time_point opened;
        Naming naming;
        int written;
        int leftOut = 0;
        std::string lastLine;
    };
    // A kind's lines of one source left out beyond the shares of their
    // addresses or of the window.
    struct Overflow {
        explicit Overflow(Clock::time_point since) : since(since) {}
        Clock::time_point since;
        int leftOut = 0;
        std::string lastLine;
    };
    // The lines written in the current window, of one naming.
    struct Window {
        Window() = default;
        explicit Window(Clock::time_point opened) : opened(opened) {}
        Clock::time_point opened;
        int inAll = 0;
        std::unordered_map<std::string, int> byAddress;
    };
    using EntryKey = std::tuple<std::string, std::string, std::string>; // source, kind, client
    using KindKey = std::pair<std::string, std::string>;                 // source, kind

    static const Caps& CapsOf(Naming naming) { return naming == Naming::Each ? kEach : kThinned; }
    // Takes a place for a line of the address in the current window of its naming.
    bool TakeShare(Naming naming, const std::string& client, Clock::time_point now);
    void CountOver(const KindKey& kind, int leftOut, const std::string& lastLine, Clock::time_point now);
    // Entries whose windows are over and left nothing out are forgotten, so
    // the table holds only what came within the last window.
    void Prune(Clock::time_point now);
    // Notes, after a change under the lock, when the earliest window ends
    // and when the earliest one with lines left out does.
    void NoteWindowEnds();

    static constexpr Clock::rep kNever = Clock::time_point::max().time_since_epoch().count();

    std::mutex m_Lock;
    std::map<EntryKey, Entry> m_Entries;
    std::map<KindKey, Overflow> m_Overflows;
    Window m_Windows[2];
    // Ticks of the steady clock; kNever while there is none.
    std::atomic<Clock::rep> m_EarliestEnd{kNever};
    std::atomic<Clock::rep> m_EarliestDue{kNever};
};
