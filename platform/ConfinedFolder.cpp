/*
 * Opens files and folders by relative names, starting from a descriptor of the root folder that is
 * taken once at construction. Each name first has to pass a purely textual check; the kernel then
 * resolves it beneath the root, or a walk part by part does so where openat2 is missing. Failures
 * travel as errno inside and leave the public methods as Windows error numbers.
 */
#include "platform/ConfinedFolder.h"

#include "platform/FileSystem.h"
#include "platform/WinConstants.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

int OpenAt2(int folder, const char* name, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    // RESOLVE_BENEATH makes the kernel refuse a resolution that leaves the folder, through a link
    // or otherwise; the second flag also refuses links such as those in /proc/self/fd, which jump
    // straight to an object.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, folder, name, &how, sizeof how));
}

// Without openat2: one part at a time, refusing every symbolic link.
int OpenPartByPart(int folder, const std::string& name, int flags) {
    // A duplicate, because the walk closes each folder as it moves on and the caller's root must
    // stay open.
    UniqueFd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) return ::openat(current.get(), part.c_str(), flags | O_NOFOLLOW);
        int next = ::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return -1;
        current.reset(next);
        start = slash + 1;
    }
}

} // namespace

ConfinedFolder::ConfinedFolder(const std::string& path)
    : root_(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

bool ConfinedFolder::IsPlainName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) return false;
    // A zero byte would end the name early at c_str(), so the kernel would see another name than
    // the one checked here.
    if (name.find('\0') != std::string::npos) return false;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

int ConfinedFolder::OpenBeneath(const std::string& name, int flags) const {
    if (!root_ || !IsPlainName(name)) {
        // The callers translate errno, so a refusal made without a system call has to set it too.
        errno = ENOENT;
        return -1;
    }
    int fd = OpenAt2(root_.get(), name.c_str(), flags | O_CLOEXEC);
    // Only a kernel without the call leads to the walk; a refusal by openat2 itself stands.
    if (fd < 0 && errno == ENOSYS) fd = OpenPartByPart(root_.get(), name, flags | O_CLOEXEC);
    return fd;
}

UniqueFd ConfinedFolder::OpenForReading(const std::string& name, uint32_t& winError) const {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    UniqueFd file(OpenBeneath(name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        winError = WinErrorFromErrno(errno);
        return file;
    }
    struct stat info{};
    // Checked on the open descriptor, not on the name, so the file examined is the very one handed
    // out.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        winError = win::ERROR_ACCESS_DENIED;
        return UniqueFd();
    }
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    winError = 0;
    return file;
}

UniqueFd ConfinedFolder::OpenParent(const std::string& name, std::string& lastPart, uint32_t& winError) const {
    if (!root_ || !IsPlainName(name)) {
        winError = win::ERROR_PATH_NOT_FOUND;
        return UniqueFd();
    }
    size_t slash = name.rfind('/');
    // For "a/b/c.txt" the last part is "c.txt" and "a/b" is opened; a name without a slash has the
    // root itself as its parent.
    lastPart = slash == std::string::npos ? name : name.substr(slash + 1);
    UniqueFd parent(slash == std::string::npos
                        ? ::openat(root_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                        : OpenBeneath(name.substr(0, slash), O_PATH | O_DIRECTORY));
    winError = parent ? 0 : WinErrorFromErrno(errno);
    return parent;
}

} // namespace platform
