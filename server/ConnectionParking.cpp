#include "server/ConnectionParking.h"

#include "foundation/CSocketError.h"
#include "server/CConnection.h"
#include "platform/SocketErrors.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Event data: 0 is the interrupt, listeners carry the high bit, drained
// descriptors the next one beside their number, and connection ids count up
// from 1.
constexpr uint64_t kInterruptData = 0;
constexpr uint64_t kListenerBit = 1ull << 63;
constexpr uint64_t kDrainedBit = 1ull << 62;

uint32_t ToEpoll(uint32_t pollEvents) {
    uint32_t events = 0;
    if (pollEvents & POLLIN) events |= EPOLLIN | EPOLLRDHUP;
    if (pollEvents & POLLOUT) events |= EPOLLOUT;
    // The peer's end of sending alone, without its bytes: a step that does
    // not read the socket yet still learns that its peer has left.
    if (pollEvents & POLLRDHUP) events |= EPOLLRDHUP;
    return events;
}

// Every parking of the process, for the news of a closing descriptor.
std::mutex g_ParkingsLock;
std::vector<ConnectionParking*> g_Parkings;

} // namespace

ConnectionParking::ConnectionParking() {
    m_Epoll = epoll_create1(EPOLL_CLOEXEC);
    m_Interrupt = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_Epoll < 0 || m_Interrupt < 0) throw CSocketError(platform::WinsockErrorFromErrno(errno), 0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kInterruptData;
    epoll_ctl(m_Epoll, EPOLL_CTL_ADD, m_Interrupt, &event);
    std::lock_guard<std::mutex> hold(g_ParkingsLock);
    g_Parkings.push_back(this);
    StepActivity::SetClosingSink(&ConnectionParking::DescriptorClosing);
}

ConnectionParking::~ConnectionParking() {
    {
        std::lock_guard<std::mutex> hold(g_ParkingsLock);
        g_Parkings.erase(std::remove(g_Parkings.begin(), g_Parkings.end(), this), g_Parkings.end());
    }
    if (m_Interrupt >= 0) close(m_Interrupt);
    if (m_Epoll >= 0) close(m_Epoll);
}

void ConnectionParking::DescriptorClosing(int fd) {
    std::lock_guard<std::mutex> hold(g_ParkingsLock);
    for (ConnectionParking* parking : g_Parkings) parking->Closing(fd);
}

// The kernel drops a closed descriptor's registration; the record of it
// must go before the number can be handed out again.
void ConnectionParking::Closing(int fd) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Kept.erase(fd);
    m_Drains.erase(fd);
    if (m_Listeners.count(fd) != 0) m_ListenerClosed = true;
}

bool ConnectionParking::TakeListenerClosed() {
    return m_ListenerClosed.load(std::memory_order_relaxed) && m_ListenerClosed.exchange(false);
}

// Modify first: a descriptor keeps its registration between parks. One
// that was closed and opened again is a new registration.
bool ConnectionParking::Arm(int fd, uint32_t events, uint64_t data) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = data;
    if (epoll_ctl(m_Epoll, EPOLL_CTL_MOD, fd, &event) == 0) return true;
    if (errno == ENOENT && epoll_ctl(m_Epoll, EPOLL_CTL_ADD, fd, &event) == 0) return true;
    // A descriptor epoll can't watch (a regular file) is left to the deadline.
    return false;
}

// A registration of the same connection that covers the events stays as it
// is: that is the epoll_ctl a park of a busy keep-alive connection saves.
// Registering again reports what is ready now, so nothing is missed.
void ConnectionParking::Keep(int fd, uint32_t events, uint64_t id) {
    auto found = m_Kept.find(fd);
    const bool same = found != m_Kept.end() && found->second.id == id;
    if (same && (found->second.events & events) == events) return;
    const uint32_t wanted = events | (same ? found->second.events : 0u);
    if (Arm(fd, wanted | EPOLLET, id))
        m_Kept[fd] = Kept{id, wanted};
    else if (found != m_Kept.end())
        m_Kept.erase(found);
}

void ConnectionParking::WatchListener(int fd, uint64_t tag, bool oneShot) {
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Listeners.insert(fd);
    }
    Arm(fd, EPOLLIN | (oneShot ? EPOLLONESHOT : 0u), kListenerBit | tag);
}

// Armed under the lock: an event that fires at once finds its drain.
bool ConnectionParking::WatchDrained(int fd, Drain drain) {
    if (fd < 0 || !drain) return false;
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!Arm(fd, EPOLLIN, kDrainedBit | static_cast<uint32_t>(fd))) return false;
    m_Drains[fd] = drain;
    return true;
}

void ConnectionParking::UnwatchDrained(int fd) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Drains.erase(fd)) epoll_ctl(m_Epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void ConnectionParking::UnwatchListener(int fd) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Listeners.erase(fd);
}

void ConnectionParking::MuteListener(int fd) {
    epoll_event event{};
    epoll_ctl(m_Epoll, EPOLL_CTL_MOD, fd, &event);
}

void ConnectionParking::WakeNoLaterThan(Clock::time_point when) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_WakeNoLaterThan = std::min(m_WakeNoLaterThan, when);
}

bool ConnectionParking::WaitsBesideListeners(const std::vector<StepActivity::Wait>& waits) const {
    if (waits.empty()) return false;
    std::lock_guard<std::mutex> lock(m_Lock);
    return std::any_of(waits.begin(), waits.end(),
                       [this](const StepActivity::Wait& wait) { return m_Listeners.count(wait.fd) == 0; });
}

void ConnectionParking::Register(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Slots.try_emplace(id);
}

void ConnectionParking::Forget(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_Lock);
    auto found = m_Slots.find(id);
    if (found == m_Slots.end()) return;
    if (found->second.parked) Unpark(found->second);
    Rearm(id, found->second, Clock::time_point::max());
    m_Slots.erase(found);
}

bool ConnectionParking::Park(uint64_t id, CConnection* connection, const std::vector<StepActivity::Wait>& waits,
                             Clock::time_point deadline, std::optional<Clock::duration> pace) {
    std::lock_guard<std::mutex> lock(m_Lock);
    Slot& slot = m_Slots[id];
    if (std::exchange(slot.pendingWake, false)) return false;
    uint32_t interest = EPOLLERR | EPOLLHUP;
    size_t watched = 0;
    const StepActivity::Wait* first = nullptr;
    for (const StepActivity::Wait& wait : waits) {
        if (m_Listeners.count(wait.fd) != 0) continue;
        interest |= ToEpoll(wait.events);
        if (watched++ == 0) first = &wait;
    }
    if (watched == 0 && pace) deadline = Clock::now() + *pace;
    const bool soleRead = watched == 1 && (first->events & POLLIN) != 0;
    const int soleReadFd = soleRead ? first->fd : -1;
    if (const uint32_t edges = std::exchange(slot.edgesWhileAway, 0u); (edges & interest) != 0) {
        TellConnectedIfShown(id, connection, soleReadFd, edges);
        return false;
    }
    slot.parked = connection;
    slot.deadline = deadline;
    slot.soleReadFd = soleReadFd;
    slot.interest = interest;
    ++m_ParkedCount;
    if (deadline < slot.armed) Rearm(id, slot, deadline);
    if (slot.armed < m_SleepsUntil) {
        m_SleepsUntil = slot.armed;
        Interrupt();
    }
    // Armed under the lock: an event that fires at once finds the
    // connection parked.
    for (const StepActivity::Wait& wait : waits) {
        if (watched < waits.size() && m_Listeners.count(wait.fd) != 0) continue;
        if (wait.kept) {
            Keep(wait.fd, ToEpoll(wait.events), id);
        } else {
            m_Kept.erase(wait.fd);
            Arm(wait.fd, ToEpoll(wait.events) | EPOLLONESHOT, id);
        }
    }
    return true;
}

// The edges stand in for the wake the park would have waited for: they
// came after the run had last looked at its descriptors. When none of them
// reported a hang-up or an error and the descriptor the park waits to read
// stays registered for this connection from before (so its error would have
// been one of them), they show it as open as a wake for reading would.
void ConnectionParking::TellConnectedIfShown(uint64_t id, CConnection* connection, int soleReadFd, uint32_t edges) {
    if (soleReadFd < 0 || (edges & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) return;
    auto kept = m_Kept.find(soleReadFd);
    if (kept != m_Kept.end() && kept->second.id == id) connection->activity.WokeConnected(soleReadFd);
}

CConnection* ConnectionParking::Unpark(Slot& slot) {
    --m_ParkedCount;
    return std::exchange(slot.parked, nullptr);
}

void ConnectionParking::Rearm(uint64_t id, Slot& slot, Clock::time_point when) {
    if (when == slot.armed) return;
    if (slot.armed == Clock::time_point::max()) {
        m_Deadlines.emplace(when, id);
    } else {
        auto node = m_Deadlines.extract({slot.armed, id});
        if (when != Clock::time_point::max()) {
            node.value() = {when, id};
            m_Deadlines.insert(std::move(node));
        }
    }
    slot.armed = when;
}

CConnection* ConnectionParking::Wake(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_Lock);
    return WakeLocked(id);
}

CConnection* ConnectionParking::WakeLocked(uint64_t id) {
    auto found = m_Slots.find(id);
    if (found == m_Slots.end()) return nullptr;
    Slot& slot = found->second;
    if (slot.parked) return Unpark(slot);
    slot.pendingWake = true;
    return nullptr;
}

// The wait never lasts longer than kLongestSleep: a park whose deadline lies
// beyond the planned wake then needs no interrupt, which would cost a thread
// switch for every request of a lone keep-alive connection.
int ConnectionParking::MillisecondsToNearest(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_SleepsUntil = std::min(now + kLongestSleep, m_WakeNoLaterThan);
    if (!m_Deadlines.empty()) m_SleepsUntil = std::min(m_SleepsUntil, m_Deadlines.begin()->first);
    // Asked for one wait: the caller asks again before each wait it needs it for.
    m_WakeNoLaterThan = Clock::time_point::max();
    const auto left = m_SleepsUntil - now;
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: waking early would only find nothing due.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// An entry that falls due brings its connection back when it is parked
// and its own deadline has come; a parked one with a later deadline gets
// its entry moved there, and one that is away loses it (its next park arms
// one anew).
void ConnectionParking::CollectDue(std::vector<CConnection*>& woken) {
    const auto now = Clock::now();
    while (!m_Deadlines.empty() && m_Deadlines.begin()->first <= now) {
        const uint64_t id = m_Deadlines.begin()->second;
        auto found = m_Slots.find(id);
        if (found == m_Slots.end()) {
            m_Deadlines.erase(m_Deadlines.begin());
            continue;
        }
        Slot& slot = found->second;
        const bool parkedLonger = slot.parked && slot.deadline > now;
        if (slot.parked && !parkedLonger) woken.push_back(Unpark(slot));
        Rearm(id, slot, parkedLonger ? slot.deadline : Clock::time_point::max());
    }
}

void ConnectionParking::Collect(std::vector<CConnection*>& woken, std::vector<uint64_t>& listeners,
                                Clock::time_point now) {
    CollectWithin(MillisecondsToNearest(now), woken, listeners);
}

void ConnectionParking::CollectReady(std::vector<CConnection*>& woken, std::vector<uint64_t>& listeners) {
    CollectWithin(0, woken, listeners);
}

void ConnectionParking::CollectWithin(int milliseconds, std::vector<CConnection*>& woken,
                                      std::vector<uint64_t>& listeners) {
    epoll_event events[kEventsPerWait];
    const int count = epoll_wait(m_Epoll, events, kEventsPerWait, milliseconds);
    if (count < 0 && errno != EINTR) throw CSocketError(platform::WinsockErrorFromErrno(errno), 0);
    std::vector<std::pair<int, Drain>> drains;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        CollectEvents(events, count, woken, listeners, drains);
    }
    if (drains.empty()) return;
    // Outside the lock: a drain may take locks of its own, under which
    // connections park.
    std::vector<uint64_t> wake;
    for (const auto& [fd, drain] : drains) drain(fd, wake);
    if (wake.empty()) return;
    std::lock_guard<std::mutex> lock(m_Lock);
    for (uint64_t id : wake)
        if (CConnection* connection = WakeLocked(id)) woken.push_back(connection);
}

void ConnectionParking::CollectEvents(const epoll_event* events, int count, std::vector<CConnection*>& woken,
                                      std::vector<uint64_t>& listeners, std::vector<std::pair<int, Drain>>& drains) {
    m_SleepsUntil = Clock::time_point::min();
    for (int i = 0; i < count; ++i) {
        const uint64_t data = events[i].data.u64;
        if (data == kInterruptData) {
            uint64_t drained = 0;
            ssize_t got = read(m_Interrupt, &drained, sizeof drained);
            (void)got;
        } else if (data & kListenerBit) {
            listeners.push_back(data & ~kListenerBit);
        } else if (data & kDrainedBit) {
            const int fd = static_cast<int>(static_cast<uint32_t>(data));
            if (auto found = m_Drains.find(fd); found != m_Drains.end()) drains.emplace_back(fd, found->second);
        } else {
            const uint32_t bits = events[i].events;
            auto found = m_Slots.find(data);
            if (found == m_Slots.end()) continue;
            Slot& slot = found->second;
            // An edge while the connection is away is kept for its next park.
            if (!slot.parked) {
                slot.edgesWhileAway |= bits;
                continue;
            }
            // A kept registration also reports what this park does not wait for.
            if ((bits & slot.interest) == 0) continue;
            const int fd = slot.soleReadFd;
            CConnection* connection = Unpark(slot);
            if (fd >= 0 && !(bits & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)))
                connection->activity.WokeConnected(fd);
            woken.push_back(connection);
        }
    }
    CollectDue(woken);
}

void ConnectionParking::Interrupt() {
    uint64_t one = 1;
    ssize_t written = write(m_Interrupt, &one, sizeof one);
    (void)written; // a full counter already wakes the wait
}

std::vector<CConnection*> ConnectionParking::TakeAll() {
    std::lock_guard<std::mutex> lock(m_Lock);
    std::vector<CConnection*> all;
    for (auto& [id, slot] : m_Slots) {
        if (slot.parked) all.push_back(Unpark(slot));
        slot.armed = Clock::time_point::max();
    }
    m_Deadlines.clear();
    return all;
}

size_t ConnectionParking::ParkedCount() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_ParkedCount;
}
