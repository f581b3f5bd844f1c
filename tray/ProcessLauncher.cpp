/*
 * Start spawns a program and notes its pid and callback in m_Running; ReapEnded polls those pids
 * without blocking and reports how each program ended. An ended program keeps its place in
 * m_Running until ReapEnded collects it, so ReapEnded has to be called regularly, or Start reaches
 * kMaxRunning and refuses.
 */
#include "tray/ProcessLauncher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// The child gets the default signal handling, whatever the desktop libraries
// set up in this process.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&m_Attributes);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&m_Attributes, &all);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&m_Attributes, &none);
        // Without these flags posix_spawnp would ignore both sets, and the child would inherit our
        // ignored and blocked signals.
        posix_spawnattr_setflags(&m_Attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_Attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* Get() const { return &m_Attributes; }

private:
    posix_spawnattr_t m_Attributes;
};

} // namespace

bool ProcessLauncher::Start(const std::vector<std::string>& argv, Ended ended) {
    if (argv.empty() || m_Running.size() >= kMaxRunning) return false;
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    // The argument array must end in a null pointer.
    args.push_back(nullptr);
    SpawnAttributes attributes;
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, attributes.Get(), args.data(), environ) != 0) return false;
    m_Running.push_back({pid, std::move(ended)});
    return true;
}

void ProcessLauncher::ReapEnded() {
    for (size_t i = 0; i < m_Running.size();) {
        int status = 0;
        const pid_t done = waitpid(m_Running[i].pid, &status, WNOHANG);
        if (done == 0) {
            ++i;
            continue;
        }
        // The callback is moved out and its entry erased before the call, so a callback that calls
        // Start may change m_Running. The index stays, as the next child has moved into this
        // place.
        Ended ended = std::move(m_Running[i].ended);
        m_Running.erase(m_Running.begin() + static_cast<std::ptrdiff_t>(i));
        // Exit code 3 gives 3, death by signal 9 gives 137, and a failed waitpid gives -1.
        const int code = done < 0                ? -1
                         : WIFEXITED(status)     ? WEXITSTATUS(status)
                         : WIFSIGNALED(status)   ? 128 + WTERMSIG(status)
                                                 : -1;
        if (ended) ended(code);
    }
}
