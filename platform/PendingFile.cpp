/*
 * Writes a file under a hidden temporary name and renames it into place once it is flushed. Create
 * has to succeed before Write and Commit. It keeps the parent folder open as a descriptor, and the
 * later steps work relative to that, so they reach the same folder even if its path changes
 * meanwhile. Discard clears up after a failed commit and before a new Create.
 */
#include "platform/PendingFile.h"

#include "platform/FileSystem.h"
#include "platform/WinConstants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace platform {

namespace {

std::atomic<uint64_t> s_Counter{0};

} // namespace

bool PendingFile::Create(const ConfinedFolder& folder, const std::string& name, uint32_t& winError) {
    Discard();
    folder_ = folder.OpenParent(name, name_, winError);
    if (!folder_) return false;
    struct stat info{};
    // Fails early when the name is taken, even by a dangling link; a name that appears later is
    // caught by the rename in Commit.
    if (::fstatat(folder_.get(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        winError = win::ERROR_FILE_EXISTS;
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".part-%d-%llu", static_cast<int>(::getpid()),
                      static_cast<unsigned long long>(++s_Counter));
        // For "a.txt", process 412 and counter 7 this gives ".a.txt.part-412-7"; if that exists,
        // O_EXCL refuses it and the next counter value is tried.
        std::string candidate = "." + name_ + suffix;
        int fd = ::openat(folder_.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            file_.reset(fd);
            temporaryName_ = candidate;
            winError = 0;
            return true;
        }
        if (errno != EEXIST) break;
    }
    winError = WinErrorFromErrno(errno);
    return false;
}

bool PendingFile::Write(const void* data, size_t length) {
    return WriteAll(file_.get(), std::string_view(static_cast<const char*>(data), length));
}

bool PendingFile::Commit(uint32_t& winError) {
    if (!file_) {
        winError = win::ERROR_INVALID_HANDLE;
        return false;
    }
    bool flushed = ::fsync(file_.get()) == 0;
    int err = errno;
    file_.reset();
    if (flushed && RenameNoReplaceAt(folder_.get(), temporaryName_, name_)) {
        temporaryName_.clear();
        winError = 0;
        return true;
    }
    // After a good flush it was the rename that failed, so its errno replaces the saved one.
    if (flushed) err = errno;
    winError = err == EEXIST ? win::ERROR_FILE_EXISTS : WinErrorFromErrno(err);
    Discard();
    return false;
}

void PendingFile::Discard() {
    file_.reset();
    if (folder_ && !temporaryName_.empty()) ::unlinkat(folder_.get(), temporaryName_.c_str(), 0);
    temporaryName_.clear();
}

} // namespace platform
