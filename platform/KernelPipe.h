#pragma once
// A pipe that carries a stream's bytes from one socket on to another inside
// the kernel (splice): relaying them then costs no copy through the process.
// It counts what it holds, which is output not yet delivered. Both ends are
// non-blocking and close with the object.
#include "platform/UniqueFd.h"

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace platform {

class KernelPipe {
public:
    // A pipe with room for at least `capacity` bytes where the system grants
    // it; null when no descriptor is free (errno tells why).
    static std::unique_ptr<KernelPipe> Open(size_t capacity);

    // Moves up to `limit` bytes from the stream `from` into the pipe: the
    // count, 0 at the stream's end, -1 with errno (EAGAIN: nothing there).
    ssize_t Fill(int from, size_t limit);
    // Moves what the pipe holds on to the stream `to`: the count, -1 with
    // errno (EAGAIN: the stream takes nothing now).
    ssize_t Drain(int to);
    size_t Held() const { return held_; }

private:
    KernelPipe(UniqueFd readEnd, UniqueFd writeEnd) : readEnd_(std::move(readEnd)), writeEnd_(std::move(writeEnd)) {}

    UniqueFd readEnd_;
    UniqueFd writeEnd_;
    size_t held_ = 0;
};

} // namespace platform
