#pragma once
// Threads that nobody joins. They are born detached: detaching a thread
// after it has started races, in the C library, with that thread's own end
// (the ending thread may free its descriptor, and a new thread take it over,
// while the detaching call still works on it); under load that failed the
// detach of a fresh thread or crashed inside it.
#include <functional>

namespace platform {

// Runs `body` on a new detached thread. False when no thread could be
// started: the body is then dropped without running. Never throws.
bool StartDetachedThread(std::function<void()> body) noexcept;

} // namespace platform
