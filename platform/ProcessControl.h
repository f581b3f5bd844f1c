#pragma once
// Process-level controls of the daemon: console stop signals, detaching from
// the terminal, processor binding.
#include <cstddef>
#include <functional>
#include <sched.h>

namespace platform {

// Blocks SIGINT, SIGQUIT, SIGTERM and SIGHUP in the calling thread (and so in
// every thread created after it) and ignores SIGPIPE. Call first in main.
void BlockStopSignals();

// Runs `onStop` on a thread of its own for every SIGINT, SIGQUIT (the
// console's Ctrl+C and Ctrl+Break) and SIGTERM, and for SIGHUP (the console
// closed) when `hangUpStops`; otherwise SIGHUP is ignored. Stops with the process.
void StartStopSignalThread(std::function<void()> onStop, bool hangUpStops);

// Leaves the terminal: a child goes on in a new session with its standard
// streams on /dev/null; the parent process exits at once with `parentExitCode`.
// False (in the original process) when the fork fails.
bool DetachFromTerminal(int parentExitCode);

// Raises the soft limit of open descriptors to the hard limit, so that
// many clients run the process out of descriptors as late as allowed.
void RaiseDescriptorLimit();
// How many descriptors the process may hold open at once (the soft limit).
// Read from the system once and again whenever RaiseDescriptorLimit changes
// it, not at every call: the shares of relays ask for it at every take. A
// limit changed from outside (prlimit) is seen at the next start.
size_t DescriptorLimit();
// True unless the process (or the system) has no descriptor free right now.
bool DescriptorFree();

// Puts the whole process on its first allowed processor. The processors it
// was allowed before its first binding stay known (ProcessorsBeforeBinding).
bool BindToFirstProcessor();

// The processors the process was allowed before BindToFirstProcessor first
// bound it: those that whoever started the daemon gave it. The binding keeps
// the daemon's own threads together; the programs it starts (a CGI, a mail
// filter) run on these instead, beside the daemon rather than on its one
// processor. False before any binding.
bool ProcessorsBeforeBinding(cpu_set_t& processors);

// How many processors the process may run on (at least 1).
int UsableProcessorCount();

} // namespace platform
