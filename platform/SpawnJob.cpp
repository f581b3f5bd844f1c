#include "platform/SpawnJob.h"

#include "platform/DetachedThread.h"
#include "platform/ProcessControl.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

std::vector<char*> PointerList(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// The child changes its folder before it executes the program, so a relative
// path is fixed to our own folder first.
std::string AbsoluteProgramPath(const std::string& program) {
    if (program.front() == '/') return program;
    char* folder = getcwd(nullptr, 0);
    if (!folder) return program;
    std::string path = std::string(folder) + "/" + program;
    free(folder);
    return path;
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int Configure(int stdinFd, int stdoutFd, const std::string& workingFolder) {
        int err = posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
        if (!err) err = posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
        if (!err) err = posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDERR_FILENO);
        if (!err) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        if (!err && !workingFolder.empty())
            err = posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
        if (err) return err;

        // The daemon ignores SIGPIPE and may block signals in the calling
        // thread; neither is meant for the child.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setpgroup(&attributes, 0);
        return posix_spawnattr_setflags(&attributes,
                                        POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
};

// The daemon binds itself to one processor, and a child inherits the
// processors of the thread that starts it. Programs run on the processors
// the daemon had before it bound itself: beside the daemon, not queued on its
// one processor behind its workers (nor slowing them down).
void MoveToProgramProcessors(pid_t pid) {
    cpu_set_t processors;
    if (ProcessorsBeforeBinding(processors)) sched_setaffinity(pid, sizeof processors, &processors);
}

// One thread starts the children of every queued job in turn. It is started
// with the first job and never ends; its queue outlives static destruction.
class Spawner {
public:
    static Spawner& Instance() {
        static Spawner* spawner = new Spawner;
        return *spawner;
    }

    bool Post(std::shared_ptr<SpawnJob> job, void (*run)(SpawnJob&)) {
        std::lock_guard<std::mutex> guard(lock_);
        if (waiting_.size() >= SpawnJob::kMaxWaiting) return false;
        if (!started_) {
            started_ = StartDetachedThread([this, run] { Loop(run); });
            if (!started_) return false;
        }
        waiting_.push_back(std::move(job));
        wake_.notify_one();
        return true;
    }

private:
    [[noreturn]] void Loop(void (*run)(SpawnJob&)) {
        // The spawner itself leaves the daemon's processor: its children
        // start beside the daemon, and its wait for their start costs the
        // daemon nothing.
        cpu_set_t processors;
        if (ProcessorsBeforeBinding(processors)) sched_setaffinity(0, sizeof processors, &processors);
        for (;;) {
            std::shared_ptr<SpawnJob> job;
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait(guard, [this] { return !waiting_.empty(); });
                job = std::move(waiting_.front());
                waiting_.pop_front();
            }
            run(*job);
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<SpawnJob>> waiting_;
    bool started_ = false;
};

} // namespace

void KillAndReap(pid_t pid) {
    // The unreaped child keeps its group id from being reused, so the group
    // kill reaches only what it has started.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

SpawnJob::SpawnJob(std::string program, std::vector<std::string> argv, std::vector<std::string> environment,
                   std::string workingFolder, UniqueFd childInput, UniqueFd childOutput)
    : program_(std::move(program)), argv_(std::move(argv)), environment_(std::move(environment)),
      workingFolder_(std::move(workingFolder)), childInput_(std::move(childInput)),
      childOutput_(std::move(childOutput)) {}

SpawnJob::Result SpawnJob::Spawn() {
    Result result;
    SpawnSetup setup;
    result.error = setup.Configure(childInput_.get(), childOutput_.get(), workingFolder_);
    if (!result.error) {
        std::string path = AbsoluteProgramPath(program_);
        auto argPointers = PointerList(argv_);
        auto envPointers = PointerList(environment_);
        result.error = posix_spawn(&result.pid, path.c_str(), &setup.actions, &setup.attributes,
                                   argPointers.data(), envPointers.data());
    }
    if (result.error) {
        result.pid = -1;
    } else {
        // A start made in a bound caller's thread (the spawner's queue full)
        // gave the child that thread's one processor; it is moved as soon as
        // the start returns.
        MoveToProgramProcessors(result.pid);
        result.exitFd.reset(static_cast<int>(syscall(SYS_pidfd_open, result.pid, 0)));
    }
    // Only the child keeps its ends, so our reads see its end of output.
    childInput_.reset();
    childOutput_.reset();
    return result;
}

SpawnJob::Result SpawnJob::RunHere() { return Spawn(); }

void SpawnJob::RunOnSpawner() {
    {
        // A client that left while its job waited in the queue needs no
        // program: it is not started at all.
        std::lock_guard<std::mutex> guard(lock_);
        if (abandoned_) {
            settled_ = true;
            childInput_.reset();
            childOutput_.reset();
            return;
        }
    }
    Result result = Spawn();
    std::lock_guard<std::mutex> guard(lock_);
    settled_ = true;
    if (abandoned_) {
        if (result.pid > 0) KillAndReap(result.pid);
        return;
    }
    result_ = std::move(result);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(ready_.get(), &one, sizeof one);
}

bool SpawnJob::Post(const std::shared_ptr<SpawnJob>& job) {
    job->ready_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!job->ready_) return false;
    if (Spawner::Instance().Post(job, [](SpawnJob& posted) { posted.RunOnSpawner(); })) return true;
    job->ready_.reset();
    return false;
}

bool SpawnJob::Collect(Result& result) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!settled_ || collected_) return false;
    collected_ = true;
    result = std::move(result_);
    return true;
}

void SpawnJob::Abandon() {
    std::lock_guard<std::mutex> guard(lock_);
    abandoned_ = true;
    if (settled_ && !collected_ && result_.pid > 0) KillAndReap(result_.pid);
    collected_ = true;
}

} // namespace platform
