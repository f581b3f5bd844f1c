#include "platform/KernelPipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

std::unique_ptr<KernelPipe> KernelPipe::Open(size_t capacity) {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    // A splice takes one slot of the pipe per page it touches, so a piece
    // that starts inside a page needs one slot more than its size in pages.
    // Refused (beyond the user's pipe allowance) the default is still enough
    // to go on with smaller pieces.
    fcntl(writeEnd.get(), F_SETPIPE_SZ, static_cast<int>(capacity));
    return std::unique_ptr<KernelPipe>(new KernelPipe(std::move(readEnd), std::move(writeEnd)));
}

ssize_t KernelPipe::Fill(int from, size_t limit) {
    const ssize_t count = splice(from, nullptr, writeEnd_.get(), nullptr, limit, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (count > 0) held_ += static_cast<size_t>(count);
    return count;
}

ssize_t KernelPipe::Drain(int to) {
    if (held_ == 0) return 0;
    const ssize_t count = splice(readEnd_.get(), nullptr, to, nullptr, held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (count > 0) held_ -= static_cast<size_t>(count);
    return count;
}

} // namespace platform
