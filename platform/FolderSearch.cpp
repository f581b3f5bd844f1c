/*
 * Matches names against wildcard patterns and looks up what the entries are. SearchFolder drains a
 * FolderReader in one call, while the reader in turn uses the matcher and DescribeEntryIn from
 * here. The three describing functions share one statx look-up and differ only in how they point
 * it at the entry.
 */
#include "platform/FolderSearch.h"

#include "platform/FolderReader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>

namespace platform {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Fills size, creation time and kind; false when the entry vanished meanwhile.
bool LookUp(int folderFd, const char* name, FolderEntry& entry, int flags = 0) {
    struct statx st{};
    if (statx(folderFd, name, AT_STATX_SYNC_AS_STAT | flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return false;
    entry.isFolder = S_ISDIR(st.stx_mode);
    entry.isFile = S_ISREG(st.stx_mode);
    entry.size = st.stx_size;
    // Not every file system reports a birth time; the returned mask says whether the field was
    // filled.
    entry.created = (st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec : st.stx_mtime.tv_sec;
    return true;
}

} // namespace

bool MatchesNoCase(const std::string& name, const std::string& pattern) {
    // Iterative matching with one back-tracking point: linear in practice, no recursion.
    size_t n = 0, p = 0, starAt = std::string::npos, resumeAt = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            resumeAt = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || Lower(pattern[p]) == Lower(name[n]))) {
            ++p;
            ++n;
        } else if (starAt != std::string::npos) {
            // The last "*" takes one more byte and matching resumes behind it. For "aab" and
            // "*ab", the "b" fails against the second "a", so the star takes the first "a" and
            // "ab" then matches. Earlier stars need no retry.
            p = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool SearchFolder(const std::string& folder, const std::string& pattern, std::vector<FolderEntry>& entries,
                  bool details) {
    FolderReader reader(folder, pattern);
    if (!reader.IsOpen()) return false;
    std::vector<FolderEntry> found;
    reader.Next(SIZE_MAX, found, details);
    entries.insert(entries.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return true;
}

bool DescribeEntry(const std::string& folder, FolderEntry& entry) {
    return LookUp(AT_FDCWD, (folder + "/" + entry.name).c_str(), entry);
}

// With AT_EMPTY_PATH the empty name stands for the descriptor itself.
bool DescribeOpenEntry(int fd, FolderEntry& entry) { return LookUp(fd, "", entry, AT_EMPTY_PATH); }

bool DescribeEntryIn(int folderFd, FolderEntry& entry) { return LookUp(folderFd, entry.name.c_str(), entry); }

} // namespace platform
