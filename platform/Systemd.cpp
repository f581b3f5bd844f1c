/*
 * Builds the path and text of a service's unit file, runs systemctl as a child process with its
 * output captured, and reports the service's status over a datagram socket. The unit text escapes
 * its paths in two ways, one for the command line and one for plain settings. The state query runs
 * through the same function as other systemctl calls, which drains the child's output before it
 * waits for the exit. The unit folder, search path and notify socket are read from the environment
 * at each call.
 */
#include "platform/Systemd.h"

#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::systemd {

namespace {

// A value in an Exec line: quoted, with systemd's specifier and variable
// signs doubled, so a path with blanks or "%" stays one word.
std::string ExecWord(const std::string& text) {
    std::string word = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') word += '\\';
        // The sign is added here and again below: `/opt/a b%c` becomes `"/opt/a b%%c"`.
        if (c == '%' || c == '$') word += c;
        word += c;
    }
    return word + "\"";
}

// A path in a plain setting: only the specifier sign needs doubling.
std::string PathValue(const std::string& text) {
    std::string value;
    for (char c : text) {
        if (c == '%') value += c;
        value += c;
    }
    return value;
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            // End of output and a read error both stop here, with whatever came before.
            return text;
        }
    }
}

} // namespace

std::string UnitFolder() {
    const char* folder = std::getenv("IXTA_UNIT_DIR");
    return folder && *folder ? folder : "/etc/systemd/system";
}

std::string UnitPath(const std::string& service) { return UnitFolder() + "/" + service + ".service"; }

std::string UnitText(const UnitSettings& settings) {
    std::string text = "[Unit]\n"
                       "Description=" + settings.description + "\n"
                       "After=network-online.target\n"
                       "Wants=network-online.target\n"
                       "\n"
                       "[Service]\n"
                       "Type=notify\n"
                       "NotifyAccess=main\n"
                       "ExecStart=" + ExecWord(settings.program) + "\n"
                       "WorkingDirectory=" + PathValue(settings.workingFolder) + "\n";
    if (!settings.user.empty()) text += "User=" + settings.user + "\n";
    text += "AmbientCapabilities=CAP_NET_BIND_SERVICE CAP_SYS_TIME\n"
            "Restart=on-failure\n"
            "LimitNOFILE=65536\n"
            "TimeoutStartSec=120\n"
            "TimeoutStopSec=60\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n";
    return text;
}

bool IsValidUserName(std::string_view name) {
    if (name.empty() || name.size() > 32 || name.front() == '-') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        // `$` passes only as the last character: "host$" is taken, "ho$t" is not.
        if (!plain && !(c == '$' && i + 1 == name.size())) return false;
    }
    return true;
}

int Systemctl(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<std::string> words{"systemctl"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into `words`, so it must be complete before this loop and unchanged until
    // the spawn.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    // The child's copies on 1 and 2, made by dup2, stay open; the two originals close themselves
    // when systemctl is executed.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int failed = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our write end must go before the reading, or the pipe would not report its end even after
    // the child has exited.
    writeEnd.reset();
    if (failed != 0) {
        if (output) *output = std::strerror(failed);
        return -1;
    }
    // Reading comes before waitpid: a child with more output than the pipe holds would block on
    // writing and never exit.
    std::string text = ReadAll(readEnd.get());
    if (output) *output = text;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal answers 128 plus the signal's number, so SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool SystemctlAvailable() {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // `<=` lets an empty last entry through: in "/bin:" the second round starts at 5, the length,
    // and finds "", which stands for the current folder.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string folder = folders.substr(start, end - start);
        if (folder.empty()) folder = ".";
        if (access((folder + "/systemctl").c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string ActiveState(const std::string& service) {
    std::string output;
    if (Systemctl({"show", "-p", "ActiveState", "--value", service + ".service"}, &output) != 0) return {};
    // systemctl ends the value with a newline, which would spoil a comparison with "active".
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' '))
        output.pop_back();
    return output;
}

bool StartedByServiceManager() { return std::getenv("NOTIFY_SOCKET") || std::getenv("INVOCATION_ID"); }

bool Notify(std::string_view message) {
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (!socketPath || !*socketPath) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(socketPath);
    // A name as long as `sun_path` is refused, so at least one zero byte of the cleared address
    // follows the name.
    if (length >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath, length);
    // "@name" is a socket in the abstract namespace: its name starts with a zero byte.
    if (socketPath[0] == '@') address.sun_path[0] = '\0';
    // The length covers just the name, since trailing zero bytes would count as part of an
    // abstract one: "@ab" gives the offset of `sun_path` plus 3.
    socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);

    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    ssize_t sent = sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), addressLength);
    return sent == static_cast<ssize_t>(message.size());
}

} // namespace platform::systemd
