#include "platform/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends close on exec; the child gets its ends through dup2 only.
int MakePipe(Pipe& pipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return 0;
}

// The child's ends are moved above the standard descriptors, so that dup2 onto
// 0, 1 and 2 never meets a descriptor that is its own target or that an
// earlier dup2 has already replaced (possible when the daemon runs with its
// standard descriptors closed).
int MoveAboveStandardDescriptors(UniqueFd& fd) {
    if (fd.get() > STDERR_FILENO) return 0;
    int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    fd.reset(moved);
    return 0;
}

int SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    return 0;
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end the
// process wherever SIGPIPE is not ignored. The signal is blocked in this thread
// for the write, and one that the write raised is taken back before unblocking.
ssize_t WriteWithoutSigPipe(int fd, const void* data, size_t length) {
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t written;
    do {
        written = ::write(fd, data, length);
    } while (written < 0 && errno == EINTR);
    int err = errno;

    if (written < 0 && err == EPIPE && !alreadyPending) {
        const timespec noWait{};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = err;
    return written;
}

uint32_t ExitCodeOf(int status) {
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
    return ChildProcess::kUnknownExitCode;
}

} // namespace

ChildProcess::~ChildProcess() { Terminate(); }

int ChildProcess::Start(const std::string& program, const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, const std::string& workingFolder) {
    // The caller waits for the start, but the spawner makes it: the child
    // gets the processors meant for programs from its first instruction.
    int error = StartInBackground(program, argv, environment, workingFolder);
    for (;;) {
        if (error || !IsStarting()) return error;
        if (auto settled = FinishStart()) return *settled;
        pollfd ready{StartHandle(), POLLIN, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR) error = errno;
    }
}

int ChildProcess::StartInBackground(const std::string& program, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& environment, const std::string& workingFolder) {
    int error = 0;
    auto job = Prepare(program, argv, environment, workingFolder, error);
    if (!job) return error;
    if (SpawnJob::Post(job)) {
        starting_ = std::move(job);
        return 0;
    }
    SpawnJob::Result result = job->RunHere();
    return Adopt(result);
}

std::optional<int> ChildProcess::FinishStart() {
    if (!starting_) return std::nullopt;
    SpawnJob::Result result;
    if (!starting_->Collect(result)) return std::nullopt;
    starting_.reset();
    return Adopt(result);
}

int ChildProcess::StartHandle() const { return starting_ ? starting_->ReadyHandle() : -1; }

// Our ends of the pipes are made here, so that input can be queued and output
// looked for while the child is still being started.
std::shared_ptr<SpawnJob> ChildProcess::Prepare(const std::string& program, const std::vector<std::string>& argv,
                                                const std::vector<std::string>& environment,
                                                const std::string& workingFolder, int& error) {
    error = IsHeld() || IsStarting() ? EBUSY : program.empty() ? ENOENT : 0;
    if (error) return nullptr;
    endedBySignal_ = false;

    Pipe input, output;
    int err = MakePipe(input);
    if (!err) err = MakePipe(output);
    if (!err) err = MoveAboveStandardDescriptors(input.read);
    if (!err) err = MoveAboveStandardDescriptors(output.write);
    if (!err) err = SetNonBlocking(input.write.get());
    if (!err) err = SetNonBlocking(output.read.get());
    error = err;
    if (err) return nullptr;
    input_ = std::move(input.write);
    output_ = std::move(output.read);
    DropInput();
    closeRequested_ = false;
    return std::make_shared<SpawnJob>(program, argv, environment, workingFolder, std::move(input.read),
                                      std::move(output.write));
}

int ChildProcess::Adopt(SpawnJob::Result& result) {
    if (result.error) {
        DropInput();
        input_.reset();
        output_.reset();
        return result.error;
    }
    pid_ = result.pid;
    // Without pidfd support the caller falls back to asking again.
    exitFd_ = std::move(result.exitFd);
    // Input queued while the child was starting goes out now.
    PumpInput();
    return 0;
}

std::optional<uint32_t> ChildProcess::PollExit() {
    if (!IsHeld()) return std::nullopt;
    PumpInput();
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid_, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return std::nullopt;

    pid_ = -1;
    endedBySignal_ = result > 0 && WIFSIGNALED(status);
    exitFd_.reset();
    DropInput();
    input_.reset();
    return result > 0 ? ExitCodeOf(status) : kUnknownExitCode;
}

void ChildProcess::Terminate() {
    if (starting_) {
        starting_->Abandon();
        starting_.reset();
    }
    if (IsHeld()) {
        KillAndReap(pid_);
        pid_ = -1;
    }
    exitFd_.reset();
    DropInput();
    input_.reset();
    output_.reset();
}

size_t ChildProcess::WriteInput(const void* data, size_t length) {
    if (length == 0) return 0;
    PumpInput();
    if (!input_ || closeRequested_) return 0;
    if (pendingInput_.size() - pendingOffset_ + length > kMaxQueuedInput) return 0;
    pendingInput_.append(static_cast<const char*>(data), length);
    PumpInput();
    return input_ ? length : 0;
}

bool ChildProcess::CloseInput() {
    if (!input_ || closeRequested_) return false;
    closeRequested_ = true;
    PumpInput();
    return true;
}

size_t ChildProcess::ReadOutput(void* buffer, size_t size) {
    PumpInput();
    if (!output_ || size == 0) return 0;
    for (;;) {
        ssize_t n = ::read(output_.get(), buffer, size);
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) output_.reset();
        return 0;
    }
}

void ChildProcess::PumpInput() {
    while (input_ && pendingOffset_ < pendingInput_.size()) {
        ssize_t n = WriteWithoutSigPipe(input_.get(), pendingInput_.data() + pendingOffset_,
                                        pendingInput_.size() - pendingOffset_);
        if (n < 0) {
            if (errno == EAGAIN) return;
            // EPIPE or worse: the child will never see these bytes.
            DropInput();
            input_.reset();
            return;
        }
        pendingOffset_ += static_cast<size_t>(n);
    }
    DropInput();
    if (closeRequested_) input_.reset();
}

void ChildProcess::DropInput() {
    pendingInput_.clear();
    pendingInput_.shrink_to_fit();
    pendingOffset_ = 0;
}

} // namespace platform
