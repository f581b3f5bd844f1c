#include "platform/NamedMutex.h"

#include "platform/FileSystem.h"
#include "platform/SystemLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace platform {

namespace {

// Each refused lock file is reported once per process, on the console and in
// the system log: every later load of a setting would otherwise repeat it.
void ReportRefusal(const std::string& path, const std::string& reason) {
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> guard(lock);
    if (!reported.insert(path).second) return;
    const std::string text = "Lock file " + path + " " + reason +
                             ": it is not used. Remove it, or set IXTA_LOCK_DIR to a folder of this account.";
    std::fprintf(stderr, "%s\n", text.c_str());
    WriteSystemLog("Ixtad", LOG_ERR, text);
}

} // namespace

NamedMutex::NamedMutex(std::string name) : name_(std::move(name)) {}

NamedMutex::~NamedMutex() { Unlock(); }

std::string NamedMutex::LockFolder() {
    const char* dir = std::getenv("IXTA_LOCK_DIR");
    return dir && *dir ? dir : ProgramFolder() + "/Locks";
}

std::string NamedMutex::LockFilePath(const std::string& name) { return LockFolder() + "/Ixta-" + name + ".lock"; }

bool NamedMutex::Lock() {
    if (fd_ >= 0) return true;
    // Only this account may make files in a folder it creates.
    if (mkdir(LockFolder().c_str(), 0700) != 0 && errno != EEXIST) {
        ReportRefusal(LockFilePath(name_), std::string("has no folder (") + std::strerror(errno) + ")");
        return false;
    }
    std::string refusal;
    int fd = OpenOwnLockFile(LockFilePath(name_), refusal);
    if (fd < 0) {
        ReportRefusal(LockFilePath(name_), refusal);
        return false;
    }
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
