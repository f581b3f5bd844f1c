/*
 * Serves draws of any size from one block; `used_` is the index of the next unused byte, and kSize
 * means that none is left.
 */
#include "platform/RandomPool.h"

#include <algorithm>
#include <cstring>

namespace platform {

void RandomPool::Take(void* out, size_t size, RandomSource source) {
    auto* at = static_cast<unsigned char*>(out);
    while (size > 0) {
        if (used_ == kSize) {
            source(bytes_.data(), kSize);
            used_ = 0;
        }
        // With `used_` at 250, a draw of 10 takes 6 bytes here and 4 from the next block.
        const size_t count = std::min(size, kSize - used_);
        std::memcpy(at, bytes_.data() + used_, count);
        // Bytes handed out must not stay readable in the pool.
        std::memset(bytes_.data() + used_, 0, count);
        used_ += count;
        at += count;
        size -= count;
    }
}

void RandomPool::Discard() {
    bytes_.fill(0);
    used_ = kSize;
}

} // namespace platform
