#pragma once
// Directory searches as the Windows-shaped callers expect them: a name
// pattern with "*" and "?" that ignores ASCII letter case, and each match's
// size and creation time.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct FolderEntry {
    std::string name;     // as stored on disk
    bool isFolder = false;
    bool isFile = false;  // a regular file; without details, as the listing names the kind
    uint64_t size = 0;    // only filled in with details
    int64_t created = 0;  // birth time where the file system keeps one, else the last write; seconds since 1970
};

// True when `name` matches `pattern` ("*" any run, "?" one byte), ASCII letter case ignored.
bool MatchesNoCase(const std::string& name, const std::string& pattern);

// Appends the entries of `folder` (never "." or "..") whose names match
// `pattern`. Sizes and times are looked up only with `details`. False when
// the folder can't be read; `entries` then stays as it was.
bool SearchFolder(const std::string& folder, const std::string& pattern, std::vector<FolderEntry>& entries,
                  bool details = true);

// Fills in size, creation time and kind of an entry of `folder` found
// without details; false when it vanished meanwhile.
bool DescribeEntry(const std::string& folder, FolderEntry& entry);
// The same from the entry's open file: no second walk of its path.
bool DescribeOpenEntry(int fd, FolderEntry& entry);
// The same for the entry named `entry.name` in the folder open as `folderFd`.
bool DescribeEntryIn(int folderFd, FolderEntry& entry);

} // namespace platform
