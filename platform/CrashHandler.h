#pragma once
// What a crash leaves behind: a fault signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) writes "<caption>.dmp" with the signal, the fault address, the
// registers, a backtrace and the memory map, once per process even when
// several threads crash at once; then the signal's default action ends the
// process, so that a service manager sees the crash and restarts the service.
// The handler runs on an alternate stack and makes async-signal-safe calls only.
#include <string>

namespace platform {

// Call once, early. The dump goes to `folder` (the program folder when empty).
void InstallCrashHandler(const char* caption, const std::string& folder = {});

// Gives the calling thread an alternate signal stack of its own, so that even
// a stack overflow on it can still be written down. Threads call it at their
// start; the stack goes with the thread.
void PrepareCrashStack();

// With a person at the console, a crash first asks whether to write the dump.
void SetCrashQuestion(bool ask);

} // namespace platform
