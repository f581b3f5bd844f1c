#pragma once
// Where connections wait while they can't go on: one epoll set holds the
// descriptors each parked connection waits for, beside the services'
// listening sockets, and every parked connection has a deadline. A parked
// connection comes back once: when one of its descriptors fires, when its
// deadline passes, or when it is woken by an internal event.
//
// The hand-over between "the step found nothing to do" and "parked" loses
// no wake-up. A socket's descriptor stays registered, edge-triggered, from
// park to park of its connection (until the socket closes): a step waits
// for what it found not ready, so the next change is an edge, and an edge
// that comes while the connection is not parked is kept and makes its next
// Park refuse when the park waits for it. Other descriptors are armed
// one-shot and level-triggered, so one that became ready before it was
// armed fires at once. A wake-up that comes while the connection is still
// stepping is kept and makes Park refuse as well.
#include "foundation/StepActivity.h"
#include "platform/Clocks.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class CConnection;
struct epoll_event;

class ConnectionParking {
public:
    using Clock = platform::SteadyClock;
    // Ready descriptors one wait takes at most; the others are taken, in
    // the order they became ready, by the next.
    static constexpr int kEventsPerWait = 256;

    ConnectionParking();
    ~ConnectionParking();
    ConnectionParking(const ConnectionParking&) = delete;
    ConnectionParking& operator=(const ConnectionParking&) = delete;

    // A service's listening socket, reported by Collect under `tag`. A
    // one-shot socket fires once per call.
    void WatchListener(int fd, uint64_t tag, bool oneShot);
    // The descriptor is no longer a listener's (its socket was closed).
    void UnwatchListener(int fd);
    // The listener stays registered but reports nothing until it is watched again.
    void MuteListener(int fd);
    // True once after a watched listener's descriptor was closed: its
    // service's socket is gone or made anew.
    bool TakeListenerClosed();
    // What takes a drained descriptor's input: it reads everything it finds
    // and adds the ids of the connections the input was for to `wake`.
    using Drain = void (*)(int fd, std::vector<uint64_t>& wake);
    // A descriptor whose readiness `drain` handles inside Collect (after the
    // wait, outside the lock), before the connections that wait wakes go
    // on; the connections it names come back as if woken. Level-triggered,
    // so `drain` must read everything it finds. False when epoll can't
    // watch it. It stays watched until UnwatchDrained or its closing.
    bool WatchDrained(int fd, Drain drain);
    void UnwatchDrained(int fd);
    // The next wait ends no later than `when`, also with nothing parked.
    void WakeNoLaterThan(Clock::time_point when);
    // Whether a wait is on a descriptor other than a listening socket (those
    // are watched for their service alone, and a park leaves them out).
    bool WaitsBesideListeners(const std::vector<StepActivity::Wait>& waits) const;

    // A connection's life in the engine, by its id: only a live connection
    // keeps a wake-up that arrives while it is not parked.
    void Register(uint64_t id);
    void Forget(uint64_t id);

    // False when a wake-up for the connection has already arrived: it is
    // not parked and goes on at once. Refused for edges that showed the one
    // descriptor it waits to read still open, it is told so as by a wake.
    // Waits on listening sockets are left out; with `pace` and nothing else
    // to wait on, the connection comes back `pace` from now, not at `deadline`.
    bool Park(uint64_t id, CConnection* connection, const std::vector<StepActivity::Wait>& waits,
              Clock::time_point deadline, std::optional<Clock::duration> pace = std::nullopt);
    // The connection if it was parked (it is no longer); null when it was
    // not, in which case its next Park refuses.
    CConnection* Wake(uint64_t id);

    // Waits for a descriptor, the nearest deadline or Interrupt, then adds
    // the connections that come back and the tags of ready listeners. `now`:
    // a reading the caller has just taken, from which the wait is timed.
    void Collect(std::vector<CConnection*>& woken, std::vector<uint64_t>& listeners, Clock::time_point now = Clock::now());
    // The same without waiting: what is ready or due now.
    void CollectReady(std::vector<CConnection*>& woken, std::vector<uint64_t>& listeners);
    void Interrupt();

    // Unparks every connection (at stop).
    std::vector<CConnection*> TakeAll();
    size_t ParkedCount() const;

    // A socket's descriptor is about to be closed: its number may come back
    // for another socket, which is registered anew. Told to every parking.
    static void DescriptorClosing(int fd);

private:
    // A live connection (registered, not yet forgotten): where it is parked
    // and what came for it while it was away.
    struct Slot {
        // Null while the connection is away (stepping or queued).
        CConnection* parked = nullptr;
        // When the parked connection comes back without a wake.
        Clock::time_point deadline;
        // Its entry in m_Deadlines (max: none); never later than the parked
        // connection's deadline. A later deadline leaves an earlier entry
        // as it is: once that entry falls due, it is moved to the deadline.
        // A busy connection thus re-arms once per time-out, not per park.
        Clock::time_point armed = Clock::time_point::max();
        // The one descriptor waited on for reading, or -1: its wake without
        // a hang-up or error shows the connection still open.
        int soleReadFd = -1;
        // The epoll events the park waits for; others leave it parked.
        uint32_t interest = 0;
        // Edges of kept descriptors that came while the connection was away.
        uint32_t edgesWhileAway = 0;
        // A wake-up that came while it was away.
        bool pendingWake = false;
    };
    // A socket's descriptor registered edge-triggered for a connection.
    struct Kept {
        uint64_t id;
        uint32_t events;
    };

    // False when epoll can't watch the descriptor.
    bool Arm(int fd, uint32_t events, uint64_t data);
    void Keep(int fd, uint32_t events, uint64_t id);
    void Closing(int fd);
    // A park refused for edges that came while the connection was away:
    // tells its next run what a wake for reading would have told.
    void TellConnectedIfShown(uint64_t id, CConnection* connection, int soleReadFd, uint32_t edges);
    using SlotTable = std::unordered_map<uint64_t, Slot>;
    // The parked connection, no longer parked; its deadline's entry stays.
    CConnection* Unpark(Slot& slot);
    // Moves the connection's entry in m_Deadlines to `when`, or takes it
    // out with max; the entry's node is reused.
    void Rearm(uint64_t id, Slot& slot, Clock::time_point when);
    // The wait's time-out from `now`; notes how long the wait will sleep.
    int MillisecondsToNearest(Clock::time_point now);
    void CollectDue(std::vector<CConnection*>& woken);
    void CollectWithin(int milliseconds, std::vector<CConnection*>& woken, std::vector<uint64_t>& listeners);
    // What one wait found, taken under the lock; the drains to run after it.
    void CollectEvents(const epoll_event* events, int count, std::vector<CConnection*>& woken,
                       std::vector<uint64_t>& listeners, std::vector<std::pair<int, Drain>>& drains);

    // A wake-up under the lock: the connection if it was parked, else kept
    // for its next park (when it is live).
    CConnection* WakeLocked(uint64_t id);

    int m_Epoll = -1;
    int m_Interrupt = -1;
    static constexpr std::chrono::milliseconds kLongestSleep{500};

    mutable std::mutex m_Lock;
    SlotTable m_Slots;
    size_t m_ParkedCount = 0;
    std::set<std::pair<Clock::time_point, uint64_t>> m_Deadlines;
    std::unordered_map<int, Kept> m_Kept;
    std::unordered_set<int> m_Listeners;
    std::atomic<bool> m_ListenerClosed{false};
    std::unordered_map<int, Drain> m_Drains;
    // The end asked for the next wait by WakeNoLaterThan; max when none.
    Clock::time_point m_WakeNoLaterThan = Clock::time_point::max();
    // Until when the readiness wait sleeps: a park with an earlier deadline
    // interrupts it. The minimum while it is awake (it looks again).
    Clock::time_point m_SleepsUntil = Clock::time_point::min();
};
