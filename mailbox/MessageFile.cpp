/*
 * Opens a regular file, takes its size from the same descriptor, and reads ranges with pread,
 * which moves no file position, so separate reads don't disturb each other.
 */
#include "mailbox/MessageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::shared_ptr<const MessageFile> MessageFile::Open(const std::string& path, bool* missing) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (missing) *missing = !fd && errno == ENOENT;
    if (!fd) return nullptr;
    struct stat info {};
    // A directory also opens for reading, so the type is checked here; `missing` stays false then.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    return std::shared_ptr<const MessageFile>(new MessageFile(std::move(fd), static_cast<uint64_t>(info.st_size)));
}

bool MessageFile::ReadAt(uint64_t offset, char* to, size_t count) const {
    while (count > 0) {
        const ssize_t got = ::pread(fd_.get(), to, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended early; bytes already copied stay in `to`.
        if (got <= 0) return false;
        to += got;
        offset += static_cast<uint64_t>(got);
        count -= static_cast<size_t>(got);
    }
    return true;
}
