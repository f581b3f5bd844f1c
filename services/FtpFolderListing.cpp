/*
 * Turns names read from one directory into entries through stat; folder_ keeps the position
 * between calls of Next.
 */
#include "services/FtpFolderListing.h"

#include "server/SliceBudget.h"

#include <sys/stat.h>

#include <utility>

FtpFolderListing::FtpFolderListing(std::string path, bool showParent)
    : path_(std::move(path)), folder_(opendir(path_.c_str())), showParent_(showParent) {}

bool FtpFolderListing::Describe(const std::string& path, const std::string& name, Entry& entry) {
    struct stat st{};
    // stat follows symbolic links, so a link to a file is listed with that file's size.
    if (stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
    entry.name = name;
    entry.folder = S_ISDIR(st.st_mode);
    entry.size = entry.folder ? 0 : static_cast<uint64_t>(st.st_size);
    entry.modified = static_cast<int64_t>(st.st_mtime);
    return true;
}

bool FtpFolderListing::Next(std::vector<Entry>& entries, size_t most) {
    // An unopened folder counts as read to its end; IsOpen tells it from an empty one.
    if (!folder_ || ended_) return true;
    SliceBudget budget(most);
    if (showParent_) {
        showParent_ = false;
        Entry parent;
        if (Describe(path_ + "/..", "..", parent)) entries.push_back(std::move(parent));
    }
    do {
        const dirent* item = readdir(folder_.get());
        if (!item) {
            ended_ = true;
            return true;
        }
        const std::string name = item->d_name;
        // In a do loop continue goes to the condition, so a skipped name spends budget too.
        if (name[0] == '.') continue;
        Entry entry;
        if (Describe(path_ + "/" + name, name, entry)) entries.push_back(std::move(entry));
    } while (budget.Spend());
    return false;
}
