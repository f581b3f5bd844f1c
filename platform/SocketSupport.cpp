/*
 * Helpers for sockets: ignoring SIGPIPE, so that a write to a closed connection fails with EPIPE
 * instead of ending the process, waiting with microsecond limits, and reading the system's TCP
 * buffer ceilings.
 */
#include "platform/SocketSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>

namespace platform {

void IgnoreBrokenPipeSignal() {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

namespace {

int64_t ReadCeiling(const char* path) {
    std::ifstream file(path);
    int64_t least = 0, initial = 0, most = 0;
    // The file holds three numbers, of which the last is the ceiling; a missing or short file
    // gives 0.
    return file >> least >> initial >> most ? most : 0;
}

int PollArray(pollfd* fds, nfds_t count, int64_t microseconds) {
    using Clock = std::chrono::steady_clock;
    if (microseconds < 0) microseconds = 0;
    const auto deadline = Clock::now() + std::chrono::microseconds(microseconds);
    int64_t left = microseconds;
    for (;;) {
        // 1500000 microseconds become 1 second and 500000000 nanoseconds.
        timespec wait{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
        int rc = ppoll(fds, count, &wait, nullptr);
        if (rc >= 0 || errno != EINTR) return rc;
        // After a signal only the time left until the fixed deadline is waited, so repeated
        // signals can't stretch the wait.
        left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
    }
}

} // namespace

int PollFor(std::vector<pollfd>& fds, int64_t microseconds) {
    return PollArray(fds.data(), fds.size(), microseconds);
}

int PollOne(int fd, short events, int64_t microseconds, short& revents) {
    pollfd one{fd, events, 0};
    int rc = PollArray(&one, 1, microseconds);
    revents = rc > 0 ? one.revents : 0;
    return rc;
}

int64_t StreamBufferCeiling(bool sending) {
    // Both ceilings are read once, at the first call; later changes to the system settings are not
    // seen.
    static const int64_t send = ReadCeiling("/proc/sys/net/ipv4/tcp_wmem");
    static const int64_t receive = ReadCeiling("/proc/sys/net/ipv4/tcp_rmem");
    return sending ? send : receive;
}

} // namespace platform
