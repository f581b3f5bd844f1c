#pragma once
// One daemon per program folder. The running copy holds an exclusive
// flock(2) on "Ixtad.lock" in its folder for as long as it runs (the kernel
// lets go when the process ends), and the file holds its process id. A
// second copy finds the lock taken and ends before it opens anything of the
// folder: the cache index, the mail and news stores, the leases, the logs and
// the registry file belong to the copy that runs. The lock follows the
// folder, not IXTA_LOCK_DIR, so a copy started with another lock folder still
// meets the one that runs.
#include "platform/UniqueFd.h"

#include <string>

namespace platform {

class InstanceLock {
public:
    static constexpr const char* kFileName = "Ixtad.lock";

    explicit InstanceLock(std::string folder);

    // Takes the lock, or keeps it when held, and writes this process's id
    // into the file: a child that detached holds what its parent took. False
    // when another copy holds it or the file can't be used, with `refusal`
    // saying so in words.
    bool Take(std::string& refusal);

private:
    // The refusal that names the copy holding the lock, read from `fd`.
    std::string RunningCopy(int fd) const;
    void RecordProcess() const;

    std::string folder_;
    std::string path_;
    UniqueFd fd_;
};

} // namespace platform
