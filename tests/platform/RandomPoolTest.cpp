#include "platform/RandomPool.h"
#include "platform/SystemRandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Hands out the bytes 0, 1, 2, ... 250, 0, 1, ...: a period that is no
// divisor of the pool's size, so a byte handed out twice or skipped at a
// refill shows as a break in the sequence.
unsigned g_Counter = 0;
size_t g_Reads = 0;

void Counting(void* out, size_t size) {
    ++g_Reads;
    auto* at = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < size; ++i) at[i] = static_cast<unsigned char>(g_Counter++ % 251);
}

} // namespace

// Draws of every size, across refills, give the source's bytes in order,
// each once, with one read of the source per pool's worth.
TEST(RandomPool, HandsOutEverySourceByteOnceAcrossRefills) {
    g_Counter = 0;
    g_Reads = 0;
    platform::RandomPool pool;
    std::vector<unsigned char> drawn;
    for (size_t size : {1, 3, 4, 250, 2, 256, 7, 600, 4, 4}) {
        std::vector<unsigned char> piece(size);
        pool.Take(piece.data(), size, &Counting);
        drawn.insert(drawn.end(), piece.begin(), piece.end());
    }
    for (size_t i = 0; i < drawn.size(); ++i) ASSERT_EQ(drawn[i], i % 251) << "byte " << i;
    EXPECT_EQ(g_Reads, (drawn.size() + platform::RandomPool::kSize - 1) / platform::RandomPool::kSize);

    // Bytes held when the pool is discarded never go out.
    pool.Discard();
    unsigned char next = 0;
    pool.Take(&next, 1, &Counting);
    EXPECT_EQ(next, (g_Reads - 1) * platform::RandomPool::kSize % 251);
}

// Threads drawing at once from the kernel's source never get the same
// bytes: each has a pool of its own.
TEST(SystemRandom, ThreadsDrawingAtOnceNeverShareBytes) {
    constexpr int kThreads = 8, kDraws = 2000;
    std::vector<std::vector<std::array<unsigned char, 12>>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&own = drawn[t]] {
            own.resize(kDraws);
            for (auto& draw : own) platform::RandomBytes(draw.data(), draw.size());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::array<unsigned char, 12>> distinct;
    for (const auto& own : drawn) distinct.insert(own.begin(), own.end());
    EXPECT_EQ(distinct.size(), size_t{kThreads} * kDraws);
}

// A forked child holds a copy of its parent's pool; it must not hand out
// the bytes the parent hands out next.
TEST(SystemRandom, AForkedChildDrawsOtherBytesThanItsParent) {
    unsigned char first = 0;
    platform::RandomBytes(&first, 1); // the parent's pool now holds bytes
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    std::array<unsigned char, 32> own{};
    if (child == 0) {
        platform::RandomBytes(own.data(), own.size());
        const bool written = write(pipeEnds[1], own.data(), own.size()) == static_cast<ssize_t>(own.size());
        _exit(written ? 0 : 1);
    }
    close(pipeEnds[1]);
    platform::RandomBytes(own.data(), own.size());
    std::array<unsigned char, 32> childs{};
    size_t got = 0;
    while (got < childs.size()) {
        const ssize_t count = read(pipeEnds[0], childs.data() + got, childs.size() - got);
        if (count <= 0) break;
        got += static_cast<size_t>(count);
    }
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, childs.size());
    EXPECT_NE(own, childs);
}
