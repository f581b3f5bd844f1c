#pragma once
// Translation of the Linux socket and resolver failures into Winsock numbers.
#include <cstdint>

namespace platform {

// The Winsock number for an errno value of a socket call.
int32_t WinsockErrorFromErrno(int err);

// Whether a non-blocking socket call's errno only says "not now" (nothing to
// take, no room, or a signal): the call is tried again at the next readiness.
bool WouldBlock(int err);

// The Winsock number for the current errno.
int32_t LastWinsockError();

// The Winsock number for a getaddrinfo/getnameinfo result (EAI_*); `err` is
// the errno that goes with EAI_SYSTEM.
int32_t WinsockErrorFromResolver(int eaiCode, int err);

} // namespace platform
