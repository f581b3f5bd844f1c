#pragma once
// Waits for a condition that another thread or process makes true, polling
// until a generous limit; the limit only ends a test that would hang.
#include <chrono>
#include <functional>
#include <thread>

inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
