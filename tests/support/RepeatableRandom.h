#pragma once
// Replaces the platform's random source with a generator of a given seed,
// so a run can be repeated draw for draw: two runs with one seed see the
// same numbers, runs with different seeds different ones. One at a time;
// the kernel's source comes back when it ends.
#include "platform/SystemRandom.h"

#include <cstdint>
#include <mutex>
#include <random>

class RepeatableRandom {
public:
    explicit RepeatableRandom(uint64_t seed) {
        std::lock_guard<std::mutex> hold(Lock());
        Generator().seed(seed);
        platform::SetRandomSource(&Fill);
    }
    ~RepeatableRandom() { platform::SetRandomSource(nullptr); }
    RepeatableRandom(const RepeatableRandom&) = delete;
    RepeatableRandom& operator=(const RepeatableRandom&) = delete;

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::mt19937_64& Generator() {
        static std::mt19937_64 generator;
        return generator;
    }
    static void Fill(void* out, size_t size) {
        std::lock_guard<std::mutex> hold(Lock());
        auto* at = static_cast<unsigned char*>(out);
        for (size_t i = 0; i < size; ++i) at[i] = static_cast<unsigned char>(Generator()());
    }
};
