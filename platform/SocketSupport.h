#pragma once
// Process set-up and waiting for socket descriptors.
#include <cstdint>
#include <poll.h>
#include <vector>

namespace platform {

// A peer that has gone away must show up as a send error (Winsock 10054),
// never as a signal that ends the daemon. The daemon calls this at start;
// the socket layer calls it again when it starts (it is idempotent).
void IgnoreBrokenPipeSignal();

// poll() with a time-out in microseconds (0: look without waiting, below 0:
// treated as 0); an interrupted wait goes on for the rest of its time.
// The count of descriptors with events, or -1 with errno set.
int PollFor(std::vector<pollfd>& fds, int64_t microseconds);

// The same for one descriptor; `revents` receives what was signalled.
int PollOne(int fd, short events, int64_t microseconds, short& revents);

// How large Linux lets a stream's send (or receive) buffer grow by itself
// while the program sets no size: the last of the three figures of
// net.ipv4.tcp_wmem (tcp_rmem), read once; 0 when they can't be read.
int64_t StreamBufferCeiling(bool sending);

} // namespace platform
