#pragma once
// Only one tray program per user: the first copy holds an exclusive lock on
// a file in $XDG_RUNTIME_DIR (else /tmp, with the user id in the name) for
// as long as it runs; a second copy finds it taken.
#include "platform/UniqueFd.h"

#include <string>

class SingleInstance {
public:
    // Tries to take the lock at `path`.
    explicit SingleInstance(const std::string& path);

    // True when another process holds the lock. A lock file that can't be
    // opened at all (say, another user's file in /tmp) doesn't stop us.
    bool AnotherCopyRuns() const { return m_Taken; }

    // Where the lock of this user's tray program lies.
    static std::string DefaultLockPath();

private:
    platform::UniqueFd m_Lock;
    bool m_Taken = false;
};
