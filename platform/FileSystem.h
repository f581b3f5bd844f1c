#pragma once
// Files, folders and paths as the Windows-shaped callers expect them.
#include "platform/WatchedStatusCache.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// "\" separators become "/" and double quotes vanish.
std::string NativePath(std::string_view path);
std::string StripQuotes(std::string_view name);

// The folder of the running executable, without a trailing separator.
std::string ProgramFolder();

// A native path made absolute from the current folder and normalised, with
// no closing '/'; as it stands when the current folder cannot be read.
std::string AbsolutePath(const std::string& path);

// The Windows error number that corresponds to an errno value after an
// operation on `path` (ENOENT is "path not found" when the parent is missing).
uint32_t WinErrorFromErrno(int err, std::string_view path = {});

// Opens with a creation disposition and access mask (win:: constants).
// Returns the descriptor (close-on-exec) or -1 with `winError` set; `size`
// receives the file's size at the open when given.
int OpenFile(const std::string& path, uint32_t disposition, uint32_t access, uint32_t& winError,
             uint64_t* size = nullptr);

// Renames without ever replacing an existing target.
bool RenameNoReplace(const std::string& from, const std::string& to, uint32_t& winError);
// The same for two names in one open folder (AT_FDCWD for the working
// folder); false with errno set (EEXIST when the target is taken).
bool RenameNoReplaceAt(int folder, const std::string& from, const std::string& to);

// A second name for an existing file, never replacing an existing target
// (ERROR_ALREADY_EXISTS when it is taken). Both names then share the file's
// bytes: only files that are never written again may be linked.
bool LinkNoReplace(const std::string& from, const std::string& to, uint32_t& winError);
// The same with each name relative to an open folder (AT_FDCWD for the
// working folder): no path is walked again for each of many links.
bool LinkNoReplaceAt(int fromFolder, const std::string& from, int toFolder, const std::string& to,
                     uint32_t& winError);

// Writes all bytes, going on after short writes and interruptions; false
// with errno set on the first error.
bool WriteAll(int fd, std::string_view data);

// Replaces a whole file: writes a temporary file beside it, flushes it to disk
// and renames it over the old one, so a crash or full disk never leaves a cut file.
bool ReplaceFileContents(const std::string& path, std::string_view data, uint32_t& winError);
// The same for a file that must be there: the file `path` names, through
// symbolic links (the links stay), is replaced only if it exists at the
// moment of the replace; else nothing is written (ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND). A file moved away and written anew by another
// program is either replaced after it is back, or not at all.
bool ReplaceExistingFileContents(const std::string& path, std::string_view data, uint32_t& winError);

// Adds bytes at the end of a file (made when missing) and flushes them to
// disk before it returns; a new file's folder is flushed too.
bool AppendFileContents(const std::string& path, std::string_view data, uint32_t& winError);

// Flushes the folder that holds `path` to disk, so that a file created or
// renamed there survives a crash; false when that fails.
bool SyncFolderOf(const std::string& path);

// Modification time in whole seconds, or nothing when the file can't be read.
std::optional<int64_t> ModificationTime(const std::string& path);

// What moves with every write or replacement of a file: its inode, its size
// and its modification and change times to the nanosecond (the change time
// also moves when a program sets the modification time back).
struct FileStamp {
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool operator==(const FileStamp&) const = default;
};
// The stamp of a status that stat(2) or fstat(2) gave.
FileStamp StampOfStatus(const struct stat& status);
// A write within the same tick of the file system's clock as the one the
// stamp shows, and of the same size, would leave the stamp as it is: a
// stamp that recent does not yet show that the file stays what was read.
bool StampMayMissAWrite(const FileStamp& stamp);
// The stamp of `path`, links followed; nothing when it can't be read. `run`
// as for FindEntryNoCase: a run of steps may take what it found before.
// `mark`, when given, tells whether the stamp is a kept status's (see
// WatchedStatusCache::StillKept).
std::optional<FileStamp> StampOf(const std::string& path, uint64_t run = 0,
                                 WatchedStatusCache::KeptMark* mark = nullptr);

bool FileExists(const std::string& path);

// Opens a lock file for flock(2), made for this account alone when missing
// (close-on-exec). A symbolic link in its place, or a file that another
// account made, is refused: its owner could hold the lock for ever. -1 with
// `refusal` saying why ("belongs to another account" ...).
int OpenOwnLockFile(const std::string& path, std::string& refusal);

} // namespace platform
