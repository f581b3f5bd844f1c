#pragma once
// A lock shared by every process on the machine and by every object in this
// one: flock(2) on a lock file that is opened anew for each acquisition, so two
// holders in one process exclude each other too. The kernel drops the lock
// when its holder dies. A lock file that another account made, or a symbolic
// link in its place, is refused: its owner could hold the lock for ever.
#include <string>

namespace platform {

class NamedMutex {
public:
    explicit NamedMutex(std::string name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool Lock();   // waits without a time limit; false when the lock file can't be opened or is refused
    void Unlock();
    bool IsHeld() const { return fd_ >= 0; }

    // Lock files live in $IXTA_LOCK_DIR, else in "Locks" below the program
    // folder, which is made on first use for this account alone.
    static std::string LockFolder();
    static std::string LockFilePath(const std::string& name);

private:
    std::string name_;
    int fd_ = -1;
};

// Holds a NamedMutex for a scope.
class NamedMutexLock {
public:
    explicit NamedMutexLock(NamedMutex& mutex) : mutex_(mutex), held_(mutex.Lock()) {}
    ~NamedMutexLock() { if (held_) mutex_.Unlock(); }
    NamedMutexLock(const NamedMutexLock&) = delete;
    NamedMutexLock& operator=(const NamedMutexLock&) = delete;
    bool Held() const { return held_; }

private:
    NamedMutex& mutex_;
    bool held_;
};

} // namespace platform
