#include "tray/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

SingleInstance::SingleInstance(const std::string& path) {
    // No symbolic link is followed: in /tmp another user could plant one.
    // Close-on-exec, or a daemon started from the menu would hold the lock on.
    platform::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) m_Lock = std::move(fd);
    else m_Taken = errno == EWOULDBLOCK;
}

std::string SingleInstance::DefaultLockPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') return std::string(runtime) + "/IxtaAdmin.lock";
    return "/tmp/IxtaAdmin-" + std::to_string(getuid()) + ".lock";
}
