/*
 * Reads a folder's matching entries in batches, the open directory stream holding the position
 * between calls to Next. After the end, or when the folder never opened, Next adds nothing and
 * answers true, so a loop on it finishes.
 */
#include "platform/FolderReader.h"

#include <utility>

namespace platform {

FolderReader::FolderReader(const std::string& folder, std::string pattern)
    : dir_(opendir(folder.empty() ? "." : folder.c_str())), pattern_(std::move(pattern)) {}

bool FolderReader::Next(size_t most, std::vector<FolderEntry>& entries, bool details) {
    if (!dir_ || ended_) return true;
    for (size_t taken = 0; taken < most;) {
        const dirent* item = readdir(dir_.get());
        if (!item) {
            ended_ = true;
            return true;
        }
        std::string name = item->d_name;
        // Skipped names don't count towards `most`, so one call may read many more entries than it
        // returns.
        if (name == "." || name == ".." || !MatchesNoCase(name, pattern_)) continue;
        FolderEntry entry;
        entry.name = std::move(name);
        if (details || item->d_type == DT_UNKNOWN) {
            // Gone meanwhile: not listed.
            if (!DescribeEntryIn(dirfd(dir_.get()), entry)) continue;
        } else {
            // A symbolic link is neither folder nor file here, whereas the look-up with details
            // follows it.
            entry.isFolder = item->d_type == DT_DIR;
            entry.isFile = item->d_type == DT_REG;
        }
        entries.push_back(std::move(entry));
        ++taken;
    }
    return false;
}

} // namespace platform
