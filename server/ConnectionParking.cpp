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

// Event data: 0 is the interrupt, listeners carry the high bit, and
// connection ids count up from 1.
constexpr uint64_t kInterruptData = 0;
constexpr uint64_t kListenerBit = 1ull << 63;
constexpr int kEventsPerWait = 256;

uint32_t ToEpoll(uint32_t pollEvents) {
    uint32_t events = 0;
    if (pollEvents & POLLIN) events |= EPOLLIN | EPOLLRDHUP;
    if (pollEvents & POLLOUT) events |= EPOLLOUT;
    return events;
}

} // namespace

ConnectionParking::ConnectionParking() {
    m_Epoll = epoll_create1(EPOLL_CLOEXEC);
    m_Interrupt = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_Epoll < 0 || m_Interrupt < 0) throw CSocketError(platform::WinsockErrorFromErrno(errno), 0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kInterruptData;
    epoll_ctl(m_Epoll, EPOLL_CTL_ADD, m_Interrupt, &event);
}

ConnectionParking::~ConnectionParking() {
    if (m_Interrupt >= 0) close(m_Interrupt);
    if (m_Epoll >= 0) close(m_Epoll);
}

// Modify first: a descriptor keeps its registration between parks. One
// that was closed and opened again is a new registration.
void ConnectionParking::Arm(int fd, uint32_t events, uint64_t data) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = data;
    if (epoll_ctl(m_Epoll, EPOLL_CTL_MOD, fd, &event) == 0) return;
    if (errno == ENOENT && epoll_ctl(m_Epoll, EPOLL_CTL_ADD, fd, &event) == 0) return;
    // A descriptor epoll can't watch (a regular file) is left to the deadline.
}

void ConnectionParking::WatchListener(int fd, uint64_t tag, bool oneShot) {
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Listeners.insert(fd);
    }
    Arm(fd, EPOLLIN | (oneShot ? EPOLLONESHOT : 0u), kListenerBit | tag);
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

std::vector<StepActivity::Wait> ConnectionParking::WithoutListeners(const std::vector<StepActivity::Wait>& waits) const {
    std::vector<StepActivity::Wait> kept;
    std::lock_guard<std::mutex> lock(m_Lock);
    for (const StepActivity::Wait& wait : waits)
        if (m_Listeners.count(wait.fd) == 0) kept.push_back(wait);
    return kept;
}

void ConnectionParking::Register(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Live.insert(id);
}

void ConnectionParking::Forget(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Live.erase(id);
    m_PendingWakes.erase(id);
    Unpark(id);
}

bool ConnectionParking::Park(uint64_t id, CConnection* connection, const std::vector<StepActivity::Wait>& waits,
                             Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_PendingWakes.erase(id)) return false;
    const bool soleRead = waits.size() == 1 && (waits.front().events & POLLIN) != 0;
    m_Parked[id] = Parked{connection, deadline, soleRead ? waits.front().fd : -1};
    m_Deadlines.emplace(deadline, id);
    if (deadline < m_SleepsUntil) {
        m_SleepsUntil = deadline;
        Interrupt();
    }
    // Armed under the lock: an event that fires at once finds the
    // connection parked.
    for (const StepActivity::Wait& wait : waits) Arm(wait.fd, ToEpoll(wait.events) | EPOLLONESHOT, id);
    return true;
}

CConnection* ConnectionParking::Unpark(uint64_t id, int* soleReadFd) {
    auto found = m_Parked.find(id);
    if (found == m_Parked.end()) return nullptr;
    CConnection* connection = found->second.connection;
    if (soleReadFd) *soleReadFd = found->second.soleReadFd;
    m_Deadlines.erase({found->second.deadline, id});
    m_Parked.erase(found);
    return connection;
}

CConnection* ConnectionParking::Wake(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (CConnection* connection = Unpark(id)) return connection;
    if (m_Live.count(id)) m_PendingWakes.insert(id);
    return nullptr;
}

// The wait never lasts longer than kLongestSleep: a park whose deadline lies
// beyond the planned wake then needs no interrupt, which would cost a thread
// switch for every request of a lone keep-alive connection.
int ConnectionParking::MillisecondsToNearest() {
    std::lock_guard<std::mutex> lock(m_Lock);
    const auto now = Clock::now();
    m_SleepsUntil = std::min(now + kLongestSleep, m_WakeNoLaterThan);
    if (!m_Deadlines.empty()) m_SleepsUntil = std::min(m_SleepsUntil, m_Deadlines.begin()->first);
    // Asked for one wait: the caller asks again before each wait it needs it for.
    m_WakeNoLaterThan = Clock::time_point::max();
    const auto left = m_SleepsUntil - now;
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: waking early would only find nothing due.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void ConnectionParking::CollectDue(std::vector<CConnection*>& woken) {
    const auto now = Clock::now();
    while (!m_Deadlines.empty() && m_Deadlines.begin()->first <= now) {
        const uint64_t id = m_Deadlines.begin()->second;
        woken.push_back(Unpark(id));
    }
}

void ConnectionParking::Collect(std::vector<CConnection*>& woken, std::vector<uint64_t>& listeners) {
    epoll_event events[kEventsPerWait];
    const int count = epoll_wait(m_Epoll, events, kEventsPerWait, MillisecondsToNearest());
    if (count < 0 && errno != EINTR) throw CSocketError(platform::WinsockErrorFromErrno(errno), 0);
    std::lock_guard<std::mutex> lock(m_Lock);
    m_SleepsUntil = Clock::time_point::min();
    for (int i = 0; i < count; ++i) {
        const uint64_t data = events[i].data.u64;
        if (data == kInterruptData) {
            uint64_t drained = 0;
            ssize_t got = read(m_Interrupt, &drained, sizeof drained);
            (void)got;
        } else if (data & kListenerBit) {
            listeners.push_back(data & ~kListenerBit);
        } else {
            int fd = -1;
            // A late event of an earlier park finds the connection gone on.
            CConnection* connection = Unpark(data, &fd);
            if (!connection) continue;
            if (fd >= 0 && !(events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)))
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
    for (const auto& [id, parked] : m_Parked) all.push_back(parked.connection);
    m_Parked.clear();
    m_Deadlines.clear();
    return all;
}

size_t ConnectionParking::ParkedCount() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Parked.size();
}
