#include "platform/NamedMutex.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

NamedMutex::NamedMutex(std::string name) : name_(std::move(name)) {}

NamedMutex::~NamedMutex() { Unlock(); }

std::string NamedMutex::LockFilePath(const std::string& name) {
    const char* dir = std::getenv("IXTA_LOCK_DIR");
    std::string folder = dir && *dir ? dir : "/tmp";
    return folder + "/Ixta-" + name + ".lock";
}

bool NamedMutex::Lock() {
    if (fd_ >= 0) return true;
    int fd = open(LockFilePath(name_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return false;
        }
    }
    fd_ = fd;
    return true;
}

void NamedMutex::Unlock() {
    if (fd_ < 0) return;
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
}

} // namespace platform
