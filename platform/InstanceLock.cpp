/*
 * Keeps a second daemon out of a folder through a lock on an open file. Take opens and locks the
 * file once, keeps the descriptor, and records the process id on every successful call; a refused
 * copy reads that id for its message.
 */
#include "platform/InstanceLock.h"

#include "platform/FileSystem.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

InstanceLock::InstanceLock(std::string folder) : folder_(std::move(folder)), path_(folder_ + "/" + kFileName) {}

bool InstanceLock::Take(std::string& refusal) {
    if (!fd_) {
        std::string reason;
        UniqueFd fd(OpenOwnLockFile(path_, reason));
        if (!fd) {
            refusal = "the lock file " + path_ + " " + reason +
                      ": without it another copy could change this folder's files at the same time, so Ixtad does "
                      "not start. Remove the file, or let this account write the folder.";
            return false;
        }
        // LOCK_NB answers at once instead of waiting. The lock belongs to the open file, so a
        // forked child shares it through the inherited descriptor.
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            refusal = errno == EWOULDBLOCK ? RunningCopy(fd.get())
                                           : "the lock file " + path_ + " can't be locked (" + std::strerror(errno) +
                                                 "), so Ixtad does not start.";
            return false;
        }
        fd_ = std::move(fd);
    }
    RecordProcess();
    return true;
}

std::string InstanceLock::RunningCopy(int fd) const {
    char text[32] = {};
    // A failed read gives -1 and an empty file 0; either way the message leaves out the process
    // number.
    const ssize_t length = pread(fd, text, sizeof text - 1, 0);
    std::string process;
    for (ssize_t i = 0; i < length && std::isdigit(static_cast<unsigned char>(text[i])); ++i) process += text[i];
    return "Ixtad already runs in " + folder_ + (process.empty() ? "" : " (process " + process + ")") +
           " and holds its files; this copy ends without opening them.";
}

void InstanceLock::RecordProcess() const {
    const std::string process = std::to_string(getpid()) + "\n";
    // Emptied first so a shorter id leaves no old digits behind. Failure is ignored, as the lock
    // does the excluding and the id only informs.
    if (ftruncate(fd_.get(), 0) == 0) (void)!pwrite(fd_.get(), process.data(), process.size(), 0);
}

} // namespace platform
