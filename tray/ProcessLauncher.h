#pragma once
// Starts programs from an argument vector with posix_spawnp (no shell) and
// collects them when they end, so none is left a zombie.
#include "tray/TrayPorts.h"

#include <sys/types.h>

#include <vector>

class ProcessLauncher : public Launcher {
public:
    // Programs that may be running at once; more are refused.
    static constexpr size_t kMaxRunning = 32;

    bool Start(const std::vector<std::string>& argv, Ended ended = {}) override;
    void ReapEnded() override;

    size_t Running() const { return m_Running.size(); }

private:
    struct Child {
        pid_t pid;
        Ended ended;
    };
    std::vector<Child> m_Running;
};
