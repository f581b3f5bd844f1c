#include "platform/SystemRandom.h"

#include "platform/RandomPool.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <pthread.h>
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

// Counts the forks this process came from: a child holds copies of its
// parent's pools, bytes the parent hands out too, so a pool filled before
// the latest fork is dropped unused.
std::atomic<uint64_t> s_Forks{0};

void CountFork() { s_Forks.fetch_add(1, std::memory_order_relaxed); }

struct ThreadPool {
    RandomPool pool;
    uint64_t forks = 0;
};

thread_local ThreadPool t_Pool;

void RefillFromKernel(void* out, size_t size) {
    static std::once_flag registered;
    // Before the first pool is filled, so no fork can come between.
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &CountFork); });
    t_Pool.forks = s_Forks.load(std::memory_order_relaxed);
    KernelBytes(out, size);
}

// The kernel's bytes through the calling thread's pool; a request larger
// than a small part of a pool reads the kernel straight.
void PooledKernelBytes(void* out, size_t size) {
    if (size > RandomPool::kSize / 4) return KernelBytes(out, size);
    ThreadPool& own = t_Pool;
    if (own.forks != s_Forks.load(std::memory_order_relaxed)) own.pool.Discard();
    own.pool.Take(out, size, &RefillFromKernel);
}

std::atomic<RandomSource> s_Source{&PooledKernelBytes};

} // namespace

void RandomBytes(void* out, size_t size) { s_Source.load()(out, size); }

void SetRandomSource(RandomSource source) { s_Source = source ? source : &PooledKernelBytes; }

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
