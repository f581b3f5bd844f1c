#pragma once
// One child program, started without a shell from an argument vector, with its
// standard input on one pipe and its standard output and standard error
// together on another. The child leads a process group of its own, so that
// ending it also ends whatever it has started.
//
// Nothing here waits for the child: input that the pipe cannot take at once is
// queued and pushed on by every later call, output is read only when it is
// there. A child that floods its output while the caller is still feeding its
// input therefore never locks both sides.
#include "platform/SpawnJob.h"
#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

class ChildProcess {
public:
    // Input the child has not taken yet is held up to this amount; beyond it the
    // child counts as one that has stopped reading.
    static constexpr size_t kMaxQueuedInput = 64u * 1024 * 1024;
    // Reported when the child's status was collected by someone else's wait.
    static constexpr uint32_t kUnknownExitCode = 255;

    ChildProcess() = default;
    // Terminates a child that is still held, or that a start under way gives.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with exactly `argv` and `environment` (name=value texts)
    // in `workingFolder` (empty: ours). The program is never searched for on
    // PATH; a relative path is taken from our current folder, not from the
    // working folder. Signal dispositions and the signal mask are reset to the
    // defaults, and the child receives no descriptor besides its three standard
    // ones. The child runs on the processors the daemon had before it bound
    // itself to one (ProcessorsBeforeBinding), not on the daemon's own.
    // The caller waits while the spawner thread starts the child. Returns 0,
    // or the errno value of what failed, the child's own failure to enter the
    // folder or to execute the program included.
    int Start(const std::string& program, const std::vector<std::string>& argv,
              const std::vector<std::string>& environment, const std::string& workingFolder);

    // The same start handed to the spawner thread, so that the caller does not
    // wait while the child executes its program. 0 when the start is under
    // way (or, with the spawner's queue full, done in this thread), else the
    // errno value of what failed before the child was asked for. While the
    // start is under way input may be queued, output read and input closed.
    int StartInBackground(const std::string& program, const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment, const std::string& workingFolder);
    // True while a start handed to the spawner has not been settled here.
    bool IsStarting() const { return starting_ != nullptr; }
    // Without waiting: nothing while the start is under way (or none is);
    // then 0 for a started child, or the errno value of what failed.
    std::optional<int> FinishStart();
    // Readable once the start under way is settled (-1 when none is).
    int StartHandle() const;

    // True from a successful start until the child has been reaped.
    bool IsHeld() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // Without waiting: nothing while the child runs; once it has ended, reaps it
    // and answers its exit code (128 + the signal number for a child ended by a
    // signal), after which the child is no longer held.
    std::optional<uint32_t> PollExit();
    // True once the child reaped by PollExit ended by a signal (a crash or a
    // kill) rather than with an exit code of its own.
    bool EndedBySignal() const { return endedBySignal_; }

    // Kills the child's whole process group and reaps the child; closes the pipes.
    void Terminate();

    // Queues bytes for the child's standard input and pushes what the pipe takes.
    // Answers `length`, or 0 when the child can no longer take input (the pipe is
    // broken or closed, or too much is already waiting).
    size_t WriteInput(const void* data, size_t length);
    // Input bytes queued that the child has not taken yet.
    size_t QueuedInput() const { return pendingInput_.size() - pendingOffset_; }
    // Closes the child's input once the queued bytes have gone out; true when the
    // input was still open.
    bool CloseInput();
    // What the child has written so far, at most `size` bytes; 0 when nothing is
    // waiting or every writer has gone.
    size_t ReadOutput(void* buffer, size_t size);

    // Descriptors to wait on instead of asking again: the output pipe (-1
    // once every writer has gone), the input pipe while input is queued, and
    // one that becomes readable when the child ends (-1 once it is reaped).
    int OutputHandle() const { return output_.get(); }
    int QueuedInputHandle() const { return QueuedInput() > 0 ? input_.get() : -1; }
    int ExitHandle() const { return exitFd_.get(); }

private:
    std::shared_ptr<SpawnJob> Prepare(const std::string& program, const std::vector<std::string>& argv,
                                      const std::vector<std::string>& environment, const std::string& workingFolder, int& error);
    int Adopt(SpawnJob::Result& result);
    void PumpInput();
    void DropInput();

    pid_t pid_ = -1;
    bool endedBySignal_ = false;
    UniqueFd input_;
    UniqueFd output_;
    UniqueFd exitFd_;
    std::string pendingInput_;
    size_t pendingOffset_ = 0;
    bool closeRequested_ = false;
    std::shared_ptr<SpawnJob> starting_;
};

} // namespace platform
