#include "platform/SystemRandom.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <sys/random.h>

namespace platform {

namespace {

void KernelBytes(void* out, size_t size) {
    auto* at = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t got = getrandom(at, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        at += got;
        size -= static_cast<size_t>(got);
    }
}

std::atomic<RandomSource> s_Source{&KernelBytes};

} // namespace

void RandomBytes(void* out, size_t size) { s_Source.load()(out, size); }

void SetRandomSource(RandomSource source) { s_Source = source ? source : &KernelBytes; }

uint32_t RandomBelow(uint32_t bound) {
    // Draws in the last, incomplete run of `bound` values are drawn again,
    // so no value is more likely than another.
    const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound + 1) % bound;
    for (;;) {
        uint32_t value = 0;
        RandomBytes(&value, sizeof value);
        if (value <= limit) return value % bound;
    }
}

} // namespace platform
