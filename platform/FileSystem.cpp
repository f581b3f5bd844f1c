/*
 * Carries out file operations with Linux calls and reports failures as Windows error numbers.
 * Paths are taken as native ones, so callers pass Windows-shaped names through NativePath first.
 * Whole-file replacement writes and flushes a temporary file beside the target, swaps it in by
 * name and then flushes the folder; that order keeps either the old or the new content under the
 * name. Because errno is overwritten by later calls, it is copied before any cleanup. File stamps
 * let a caller notice changes, and StampMayMissAWrite tells when a stamp is still too fresh to
 * rely on.
 */
#include "platform/FileSystem.h"

#include "platform/WatchedStatusCache.h"
#include "platform/WinConstants.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

// Both run for every web request on names that rarely hold a quote or a
// backslash: copied whole and mended in place, not pushed byte by byte.
std::string NativePath(std::string_view path) {
    std::string out = StripQuotes(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string StripQuotes(std::string_view name) {
    std::string out(name);
    if (out.find('"') != std::string::npos) out.erase(std::remove(out.begin(), out.end(), '"'), out.end());
    return out;
}

std::string ProgramFolder() {
    std::vector<char> buf(PATH_MAX + 1);
    // readlink adds no closing zero byte, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return ".";
    std::string exe(buf.data(), static_cast<size_t>(n));
    auto slash = exe.rfind('/');
    if (slash == std::string::npos) return ".";
    // For a program directly in the root, such as "/ixd", the separator is itself the folder and
    // has to stay.
    if (slash == 0) return "/";
    return exe.substr(0, slash);
}

std::string AbsolutePath(const std::string& path) {
    if (path.empty()) return path;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // Normalising works on the text alone, without looking at symbolic links: "/a/b/../c/" becomes
    // "/a/c/", and the step below makes it "/a/c".
    std::string text = error ? path : absolute.lexically_normal().string();
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// A name without a separator lies in the current folder, which counts as present. For "/x" the
// parent is "/", not an empty string.
static bool ParentExists(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return true;
    std::string parent(path.substr(0, slash == 0 ? 1 : slash));
    struct stat st{};
    return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t WinErrorFromErrno(int err, std::string_view path) {
    switch (err) {
    case 0: return win::ERROR_SUCCESS;
    // With folder "a" missing, "a/b.txt" is "path not found"; with "a" present it is "file not
    // found". Without a path there is no parent to look at, and the answer is "file not found".
    case ENOENT: return path.empty() || ParentExists(path) ? win::ERROR_FILE_NOT_FOUND : win::ERROR_PATH_NOT_FOUND;
    case ENOTDIR: return win::ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return win::ERROR_ACCESS_DENIED;
    case EEXIST: return win::ERROR_FILE_EXISTS;
    case ENOTEMPTY: return win::ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return win::ERROR_DISK_FULL;
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK: return win::ERROR_SHARING_VIOLATION;
    case EMFILE:
    case ENFILE: return win::ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return win::ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return win::ERROR_WRITE_PROTECT;
    case ENAMETOOLONG: return win::ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return win::ERROR_INVALID_PARAMETER;
    case EBADF: return win::ERROR_INVALID_HANDLE;
    case EPIPE: return win::ERROR_BROKEN_PIPE;
    case EIO: return win::ERROR_IO_DEVICE;
    default: return win::ERROR_GEN_FAILURE;
    }
}

static int OpenFlags(uint32_t disposition, uint32_t access) {
    int flags = O_CLOEXEC | O_NONBLOCK;
    bool read = access & win::GENERIC_READ;
    bool write = access & win::GENERIC_WRITE;
    // An access mask with neither bit set opens for reading.
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    switch (disposition) {
    case win::CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case win::CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case win::OPEN_ALWAYS: flags |= O_CREAT; break;
    case win::TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: break; // OPEN_EXISTING
    }
    return flags;
}

int OpenFile(const std::string& path, uint32_t disposition, uint32_t access, uint32_t& winError, uint64_t* size) {
    // The range test relies on the five dispositions being consecutive numbers from CREATE_NEW to
    // TRUNCATE_EXISTING.
    if (disposition < win::CREATE_NEW || disposition > win::TRUNCATE_EXISTING) {
        winError = win::ERROR_INVALID_PARAMETER;
        return -1;
    }
    // Opened non-blocking so that a FIFO can't hang the caller, then checked:
    // only regular files are files here, as folders and devices are on Windows.
    const int flags = OpenFlags(disposition, access);
    int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) {
        winError = WinErrorFromErrno(errno, path);
        return -1;
    }
    // The status is taken from the descriptor, not the path, so it describes the very file that
    // was opened. It is also read after any truncation: CREATE_ALWAYS on an old file reports size
    // 0.
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        winError = win::ERROR_ACCESS_DENIED;
        return -1;
    }
    // Regular files ignore O_NONBLOCK, so the flag may stay.
    if (size) *size = static_cast<uint64_t>(st.st_size);
    winError = win::ERROR_SUCCESS;
    return fd;
}

bool RenameNoReplaceAt(int folder, const std::string& from, const std::string& to) {
    if (renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Only "not supported" answers go on to the fallback. Others, such as EEXIST, return at once
    // with errno intact for the caller.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE: link refuses an existing target.
    if (linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
    // Until this call both names lead to the same file. Hard links cannot be made to folders, so
    // the fallback serves files only.
    unlinkat(folder, from.c_str(), 0);
    return true;
}

bool RenameNoReplace(const std::string& from, const std::string& to, uint32_t& winError) {
    if (RenameNoReplaceAt(AT_FDCWD, from, to)) {
        winError = win::ERROR_SUCCESS;
        return true;
    }
    const int err = errno;
    // A taken target is ERROR_ALREADY_EXISTS here, whereas the general table would turn EEXIST
    // into ERROR_FILE_EXISTS.
    winError = err == EEXIST ? win::ERROR_ALREADY_EXISTS : WinErrorFromErrno(err, from);
    return false;
}

bool LinkNoReplace(const std::string& from, const std::string& to, uint32_t& winError) {
    return LinkNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to, winError);
}

bool LinkNoReplaceAt(int fromFolder, const std::string& from, int toFolder, const std::string& to,
                     uint32_t& winError) {
    if (linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) == 0) {
        winError = win::ERROR_SUCCESS;
        return true;
    }
    const int err = errno;
    winError = err == EEXIST ? win::ERROR_ALREADY_EXISTS : WinErrorFromErrno(err, from);
    return false;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write the rest is tried again: if 4 of 10 bytes were taken, the next round
        // offers the remaining 6.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool SyncFolderOf(const std::string& path) {
    auto slash = path.rfind('/');
    // The folder of "a/b" is "a", of "/b" it is "/", and of a bare "b" it is the current folder.
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    bool synced = fsync(dfd) == 0;
    close(dfd);
    return synced;
}

namespace {

// Writes `data` to a new temporary file beside `path`, with the mode of the
// file `path` names (0644 when there is none), flushed to disk: its name, or
// nothing with errno set.
std::optional<std::string> WriteBeside(const std::string& path, std::string_view data) {
    // mkostemp writes the chosen name over the X's in this string. The file has to lie beside
    // `path` because a rename cannot cross file systems.
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat old{};
    mode_t mode = 0644;
    if (stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;
    // mkostemp creates the file with mode 0600, and the umask does not apply to fchmod, so the
    // file gets exactly this mode.
    fchmod(fd, mode);
    bool ok = WriteAll(fd, data) && fsync(fd) == 0;
    // Kept before close can change errno. The value matters only if writing or flushing failed; a
    // failing close after a good write puts its own error here.
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return tmp;
    unlink(tmp.c_str());
    errno = err;
    return std::nullopt;
}

} // namespace

bool ReplaceFileContents(const std::string& path, std::string_view data, uint32_t& winError) {
    const std::optional<std::string> tmp = WriteBeside(path, data);
    // The rename acts on the name itself: if `path` is a symbolic link, the link is replaced and
    // its target stays untouched. ReplaceExistingFileContents resolves links first.
    if (!tmp || rename(tmp->c_str(), path.c_str()) != 0) {
        const int err = errno;
        if (tmp) unlink(tmp->c_str());
        winError = WinErrorFromErrno(err, path);
        return false;
    }
    SyncFolderOf(path);
    winError = win::ERROR_SUCCESS;
    return true;
}

bool ReplaceExistingFileContents(const std::string& path, std::string_view data, uint32_t& winError) {
    // The file the name stands for, through every symbolic link, as a reader's open finds it.
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) {
        winError = WinErrorFromErrno(errno, path);
        return false;
    }
    const std::string target = resolved;
    std::free(resolved);
    // Made beside the resolved target, not beside the link, which may lie on another file system.
    const std::optional<std::string> tmp = WriteBeside(target, data);
    if (!tmp) {
        winError = WinErrorFromErrno(errno, target);
        return false;
    }
    // The exchange fails when the file is gone (ENOENT): whether it is there
    // and the write are one step. Afterwards the temporary name holds the old file.
    int err = renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without the exchange: looked at just before the rename.
        struct stat status{};
        // lstat supplies the "must exist" condition, since a plain rename would also succeed with
        // no file at the target.
        err = lstat(target.c_str(), &status) != 0 ? errno : rename(tmp->c_str(), target.c_str()) == 0 ? 0 : errno;
    }
    // What goes here depends on the path taken: the old content after an exchange, the unused new
    // content after a failure, and nothing after a successful plain rename, which has already used
    // up the name.
    unlink(tmp->c_str());
    if (err != 0) {
        winError = WinErrorFromErrno(err, target);
        return false;
    }
    SyncFolderOf(target);
    winError = win::ERROR_SUCCESS;
    return true;
}

bool AppendFileContents(const std::string& path, std::string_view data, uint32_t& winError) {
    // Asked before the open, which creates a missing file; afterwards a new file could not be told
    // from an old one, and the folder flush below depends on that.
    const bool existed = access(path.c_str(), F_OK) == 0;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        winError = WinErrorFromErrno(errno, path);
        return false;
    }
    bool ok = WriteAll(fd, data) && fdatasync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        winError = WinErrorFromErrno(err, path);
        return false;
    }
    if (!existed) SyncFolderOf(path);
    winError = win::ERROR_SUCCESS;
    return true;
}

std::optional<int64_t> ModificationTime(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_mtim.tv_sec);
}

std::optional<FileStamp> StampOf(const std::string& path, uint64_t run, WatchedStatusCache::KeptMark* mark) {
    struct stat st{};
    // Reset first, so that a failure or a run of 0 does not leave the caller with a mark from an
    // earlier call.
    if (mark) *mark = WatchedStatusCache::KeptMark{};
    // Run 0 bypasses the cache and asks the file system directly.
    if (run == 0) {
        if (stat(path.c_str(), &st) != 0) return std::nullopt;
    } else {
        if (!WatchedStatusCache::Get().Lstat(path, run, st, mark)) return std::nullopt;
        // A link's target is looked at each time: nothing of it is kept.
        if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) return std::nullopt;
    }
    return StampOfStatus(st);
}

FileStamp StampOfStatus(const struct stat& status) {
    // Seconds and nanoseconds become one number: 3 s and 5 ns give 3000000005.
    auto nanoseconds = [](const timespec& time) { return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec; };
    return FileStamp{static_cast<uint64_t>(status.st_ino), static_cast<int64_t>(status.st_size),
                     nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

bool StampMayMissAWrite(const FileStamp& stamp) {
    constexpr int64_t kSecond = 1'000'000'000;
    // Times in whole seconds are a file system that keeps no finer ones.
    const bool wholeSeconds = stamp.modifiedNs % kSecond == 0 && stamp.changedNs % kSecond == 0;
    timespec tick{};
    clock_getres(CLOCK_REALTIME_COARSE, &tick);
    // The window is 2 s for whole-second times, else two ticks of the coarse clock but at least 20
    // ms: a 4 ms tick gives 8 ms and is raised to 20 ms. A whole-second stamp of 100 s is thus too
    // fresh at 101.5 s and no longer at 102 s.
    const int64_t window = wholeSeconds ? 2 * kSecond : std::max<int64_t>(2 * (tick.tv_sec * kSecond + tick.tv_nsec), 20'000'000);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * kSecond + now.tv_nsec;
    // Looks both ways, so a time slightly ahead of this machine's clock also counts as recent.
    const auto near = [&](int64_t at) { return at > nowNs - window && at < nowNs + window; };
    return near(stamp.modifiedNs) || near(stamp.changedNs);
}

// Links are followed, so a symbolic link whose target is gone counts as not existing.
bool FileExists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

int OpenOwnLockFile(const std::string& path, std::string& refusal) {
    // O_NOFOLLOW makes the open fail with ELOOP when the last part of the path is a symbolic link.
    // Without O_TRUNC an existing file keeps its content.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        refusal = errno == ELOOP ? "is a symbolic link" : std::string("cannot be opened (") + std::strerror(errno) + ")";
        return -1;
    }
    struct stat status {};
    // Checked on the open descriptor, so exchanging the name afterwards cannot change the answer.
    // The owner is compared with the effective user, under whom a missing file has just been
    // created.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        refusal = "belongs to another account";
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace platform
