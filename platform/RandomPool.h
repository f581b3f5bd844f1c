#pragma once
// A block of random bytes handed out piece by piece: one read of the source
// serves many small draws (a DNS identifier, a port choice, a time stamp's
// low bits), where each draw cost a system call of its own. Every byte goes
// out once and is wiped when it does; what is left is dropped by Discard.
// Not shared between threads: each thread keeps a pool of its own.
#include "platform/SystemRandom.h"

#include <array>
#include <cstddef>

namespace platform {

class RandomPool {
public:
    static constexpr size_t kSize = 256;

    constexpr RandomPool() = default;

    // Fills `size` bytes at `out`, reading `source` for a whole new block
    // whenever the bytes held run out.
    void Take(void* out, size_t size, RandomSource source);
    // Forgets the bytes held: the next draw reads the source anew.
    void Discard();

private:
    std::array<unsigned char, kSize> bytes_{};
    size_t used_ = kSize;
};

} // namespace platform
