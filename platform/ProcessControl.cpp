/*
 * Sets how the process deals with stop signals, its terminal, its processors and its descriptor
 * limit. The stop signals must be blocked before other threads start, since a new thread inherits
 * the mask and sigwait can only collect signals that stay blocked. The processors saved at the
 * first binding and the descriptor limit last read sit in function-local statics, from which later
 * callers take them without a system call.
 */
#include "platform/ProcessControl.h"

#include "platform/DetachedThread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace platform {

namespace {
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}
// Written once, by the first binding at start-up; read by every program start.
struct ProcessorsAtStart {
    std::once_flag once;
    std::atomic<bool> known{false};
    // Plain data without a lock: it is written before `known` is released and read only after
    // `known` is acquired.
    cpu_set_t processors;
};

ProcessorsAtStart& SavedProcessors() {
    static ProcessorsAtStart saved;
    return saved;
}
} // namespace

void BlockStopSignals() {
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void StartStopSignalThread(std::function<void()> onStop, bool hangUpStops) {
    const bool started = StartDetachedThread([onStop = std::move(onStop), hangUpStops] {
        sigset_t set = StopSignals();
        for (;;) {
            int sig = 0;
            // Signals are taken one at a time, so runs of onStop never overlap on this thread;
            // repeats of one signal that arrive during a run merge into one.
            if (sigwait(&set, &sig) != 0) continue;
            if (sig != SIGHUP || hangUpStops) onStop();
        }
    });
    if (!started) throw std::system_error(EAGAIN, std::generic_category(), "no stop-signal thread");
}

bool DetachFromTerminal(int parentExitCode) {
    pid_t pid = fork();
    if (pid < 0) return false;
    // _exit runs no exit handlers and flushes no stdio buffers, of which the child holds copies.
    if (pid > 0) _exit(parentExitCode);
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // If a standard stream was closed before, open may have returned 0, 1 or 2; that
        // descriptor is now a stream itself and must stay open.
        if (null > STDERR_FILENO) close(null);
    }
    return true;
}

bool BindToFirstProcessor() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    auto& saved = SavedProcessors();
    // Only the first call saves. With processors 2 and 3 allowed it keeps both and binds to 2; a
    // second call would find only 2 allowed and must not overwrite them.
    std::call_once(saved.once, [&] {
        saved.processors = allowed;
        saved.known.store(true, std::memory_order_release);
    });
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t first;
        CPU_ZERO(&first);
        CPU_SET(cpu, &first);
        // Pid 0 is the calling thread; threads it creates afterwards inherit the binding.
        return sched_setaffinity(0, sizeof first, &first) == 0;
    }
    return false;
}

bool ProcessorsBeforeBinding(cpu_set_t& processors) {
    auto& saved = SavedProcessors();
    if (!saved.known.load(std::memory_order_acquire)) return false;
    processors = saved.processors;
    return true;
}

int UsableProcessorCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    return std::max(1, CPU_COUNT(&allowed));
}

} // namespace platform

namespace {

size_t ReadDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<size_t>(limit.rlim_cur);
}

std::atomic<size_t>& KnownDescriptorLimit() {
    static std::atomic<size_t> known{ReadDescriptorLimit()};
    return known;
}

} // namespace

void platform::RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Read back rather than copied from `limit`, because setrlimit may have failed.
    KnownDescriptorLimit().store(ReadDescriptorLimit(), std::memory_order_relaxed);
}

size_t platform::DescriptorLimit() { return KnownDescriptorLimit().load(std::memory_order_relaxed); }

bool platform::DescriptorFree() {
    const int fd = open("/", O_PATH | O_CLOEXEC);
    // Other failures say nothing about a shortage, so they count as a free descriptor.
    if (fd < 0) return errno != EMFILE && errno != ENFILE;
    close(fd);
    return true;
}
