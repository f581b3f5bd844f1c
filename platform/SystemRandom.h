#pragma once
// Numbers an attacker must not predict (DNS query identifiers and the
// choice of the socket they leave from) come from the kernel's random
// source, getrandom(2), never from a generator seeded once, which is only as
// hard to guess as its seed. Small draws are taken from a block of the
// kernel's bytes that each thread keeps (platform/RandomPool.h), read anew
// when used up and dropped in a forked child, so no byte goes out twice. The
// source is replaceable as a whole so a test can repeat a run; a replacement
// must itself be safe to call from any thread.
#include <cstddef>
#include <cstdint>

namespace platform {

// Fills `size` bytes at `out`.
using RandomSource = void (*)(void* out, size_t size);

// Fills `out` from the installed source (the kernel's by default). Throws
// std::system_error when the kernel's source fails, which it does not once
// the machine has booted.
void RandomBytes(void* out, size_t size);
// Installs another source; nullptr restores the kernel's.
void SetRandomSource(RandomSource source);
// A number from 0 to `bound` - 1, every one as likely (bound > 0).
uint32_t RandomBelow(uint32_t bound);

} // namespace platform
