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

    // True when this process holds the lock.
    bool IsFirst() const { return static_cast<bool>(m_Lock); }

    // Where the lock of this user's tray program lies.
    static std::string DefaultLockPath();

private:
    platform::UniqueFd m_Lock;
};
