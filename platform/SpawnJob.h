#pragma once
// The start of one child program, run either in the caller's thread or on the
// daemon's spawner thread. `posix_spawn` keeps its calling thread until the
// child has executed its program (milliseconds under load), which a worker
// must not spend; a job handed to the spawner lets its caller go on at once and
// signals its ready handle when the child has started or failed to.
//
// The job owns the child's ends of its pipes and closes them once the start is
// over. A job its owner has abandoned kills and reaps the child it starts.
#include "platform/UniqueFd.h"

#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

class SpawnJob {
public:
    // Jobs waiting for the spawner beyond this many are run in their caller's
    // thread instead: a burst never queues without bound.
    static constexpr size_t kMaxWaiting = 64;

    // Settled outcome of the start: `error` 0 and the child's `pid`, with a
    // descriptor readable at its end (-1 without pidfd support); or the errno
    // value of what failed.
    struct Result {
        int error = 0;
        pid_t pid = -1;
        UniqueFd exitFd;
    };

    SpawnJob(std::string program, std::vector<std::string> argv, std::vector<std::string> environment,
             std::string workingFolder, UniqueFd childInput, UniqueFd childOutput);
    SpawnJob(const SpawnJob&) = delete;
    SpawnJob& operator=(const SpawnJob&) = delete;

    // Starts the child in this thread.
    Result RunHere();
    // Hands the job to the spawner thread; false when the queue is full or
    // no spawner could be started, and the caller runs it itself.
    static bool Post(const std::shared_ptr<SpawnJob>& job);

    // Readable once the spawner has settled the job (-1 for a job run here).
    int ReadyHandle() const { return ready_.get(); }
    // Without waiting: true once settled, with the outcome moved to `result`.
    bool Collect(Result& result);
    // The owner goes: a child started later, or started and not collected,
    // is killed with its group and reaped.
    void Abandon();

private:
    Result Spawn();
    void RunOnSpawner();

    std::string program_;
    std::vector<std::string> argv_;
    std::vector<std::string> environment_;
    std::string workingFolder_;
    UniqueFd childInput_;
    UniqueFd childOutput_;
    UniqueFd ready_;

    std::mutex lock_;
    bool settled_ = false;
    bool collected_ = false;
    bool abandoned_ = false;
    Result result_;
};

// Kills a child's whole process group and reaps the child.
void KillAndReap(pid_t pid);

} // namespace platform
