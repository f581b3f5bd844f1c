#pragma once
// Runs an external program with its standard input on one pipe and its
// standard output and standard error together on another, with the daemon's
// environment plus strings the caller adds, and an optional working folder.
//
// The runner never blocks its caller on the child: callers feed input, poll
// IsRunning and collect output with ReadOutput on their own steps and under
// their own time-out, read the exit code at the end and delete the runner,
// which kills a child that still runs together with everything it started.
// A runner belongs to one thread at a time.
#include "platform/ChildProcess.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CRunPrg {
public:
    CRunPrg();
    // `arguments` is a null-terminated list of the words of a Windows-style
    // command line, item 0 the program's path; the list is copied.
    // The program is started from item 0 with its double quotes removed and "\"
    // read as "/". The further words are joined with single blanks and split
    // again the way a Windows program splits its own command line
    // (platform::SplitWindowsCommandLine): double quotes group blanks and are
    // removed, blanks in a row make no empty arguments. The child sees the
    // program's path as its argv[0].
    // The working folder (null or empty: the daemon's own) loses its double
    // quotes and has "\" read as "/".
    CRunPrg(const char* workingFolder, const char* const* arguments);
    // Callers that hold the arguments one by one: `argv` is handed to the child
    // exactly as given, argv[0] the program's path (used unchanged, never
    // searched on PATH, relative paths taken from the daemon's current folder).
    // The working folder is treated as above.
    CRunPrg(const char* workingFolder, std::vector<std::string> argv);
    virtual ~CRunPrg();
    CRunPrg(const CRunPrg&) = delete;
    CRunPrg& operator=(const CRunPrg&) = delete;

    // Adds "name=value" to the child's environment; it takes the place of a
    // variable of the same name, the daemon's own included. The form fits the
    // callback of the CGI environment builder, `runner` being the CRunPrg.
    static void AddEnvironmentString(const char* text, void* runner);
    // Copies the daemon's environment; the constructors do it.
    void CopyProcessEnvironment();

    // Starts the child. False when it cannot be started, with the system error
    // code in GetExitCode (2 missing program, 3 missing folder on its path,
    // 5 not executable, 193 not a program, 267 working folder missing).
    bool Start();
    // The same start for a caller on a worker step, which must not wait while
    // the child executes its program: the program is started on the spawner
    // thread. False at once for what fails before (codes as above); true
    // otherwise, and IsRunning stays true until the start is settled: a
    // child that could not be started then shows StartFailed with its code in
    // GetExitCode. Input may be written, and closed, before the child runs.
    bool StartInBackground();
    // True once a start in the background has failed.
    bool StartFailed() const { return startFailed_; }

    // Hands bytes to the child's standard input without waiting: what the pipe
    // can't take yet is queued and goes out on the runner's later calls.
    // Answers `length`, or 0 once the child can take no more input.
    uint32_t WriteInput(const void* buffer, uint32_t length);
    // Input bytes handed over that the child has not taken yet; callers that
    // relay a stream wait while it is large instead of queuing without bound.
    size_t GetQueuedInput() const { return child_.QueuedInput(); }
    // Ends the child's input once the queued bytes are out; true when it was open.
    bool CloseInput();
    // Without waiting: up to `size` bytes of what the child has written; 0 when
    // nothing is waiting or the child's output is closed.
    uint32_t ReadOutput(void* buffer, uint32_t size);
    // True while the child runs, or is still being started. Once it has ended it is reaped and its exit
    // code stored; a child ended by a signal stores 128 + the signal number.
    bool IsRunning();
    // Inside a worker step: tells the step's record what the program's
    // next move will show on (output, room for queued input, its end).
    // False when nothing can be waited on, and the caller has to ask again.
    bool ReportWaits() const;
    // 0 before the start, STILL_ACTIVE (259) while the child runs, then its exit
    // code; after a failed start the system error code.
    uint32_t GetExitCode() const { return exitCode_; }
    // True when the ended child was ended by a signal, not by its own exit.
    bool EndedBySignal() const { return child_.EndedBySignal(); }

private:
    bool CanStart();
    bool Started(int err);
    // True once no start is under way here.
    bool SettleStart();
    void SetWorkingFolder(const char* folder);
    std::vector<std::string> MergedEnvironment() const;

    std::string program_;
    std::vector<std::string> argv_;
    uint32_t exitCode_ = 0;
    bool startFailed_ = false;
    std::vector<std::string> environment_;
    std::string workingFolder_;
    platform::ChildProcess child_;
};
