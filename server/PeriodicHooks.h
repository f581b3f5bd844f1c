#pragma once
// Work of a library above the server core that is due now and then while
// the daemon runs, whether or not any connection comes: letting go of
// caches nobody used for a while. The daemon program registers the hooks
// at start; the scheduler runs them every kPeriodSeconds on its thread.
#include <cstdint>
#include <functional>

class PeriodicHooks {
public:
    static constexpr int64_t kPeriodSeconds = 60;

    static void Register(std::function<void()> hook);
    // Every hook in registration order.
    static void Run();
};
