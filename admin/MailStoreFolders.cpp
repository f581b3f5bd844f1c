#include "admin/MailStoreFolders.h"

#include "admin/AdminHome.h"
#include "foundation/CConfig.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <string>
#include <vector>

namespace {

// Deletes the entries below the open folder `fd` and closes it; links are
// removed as links, folders are opened with O_NOFOLLOW relative to their parent.
void DeleteEntriesAt(int fd) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    for (const std::string& name : names) {
        struct stat st{};
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) DeleteEntriesAt(child);
            unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dirfd(dir), name.c_str(), 0);
        }
    }
    closedir(dir);
}

bool MoveOne(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) return false;
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno != EXDEV) return false;
    // Another file system: copy, and delete the original only once the copy is whole.
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    if (ec) {
        std::filesystem::remove_all(to, ec);
        return false;
    }
    DeleteDirectoryTree(from.string());
    std::filesystem::remove(from, ec);
    return true;
}

} // namespace

std::string MailStorePath(CConfig& config) {
    std::string folder;
    if (!config.GetValue("MAILPARAMETER", "MailBaseDir", folder) || folder.empty()) return {};
    return AdminPath(folder);
}

void DeleteDirectoryTree(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link in the folder's place is removed, never what it points at.
        struct stat st{};
        if (lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(folder.c_str());
        return;
    }
    DeleteEntriesAt(fd);
    rmdir(folder.c_str());
}

bool MoveFolderEntries(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(to, ec);
    if (!fs::is_directory(to, ec)) return false;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(from, ec)) names.push_back(entry.path().filename().string());
    if (ec) return false;
    std::vector<std::string> moved;
    for (const std::string& name : names) {
        if (MoveOne(fs::path(from) / name, fs::path(to) / name)) {
            moved.push_back(name);
            continue;
        }
        // Never leave the store split: what went over comes back.
        for (const std::string& back : moved) MoveOne(fs::path(to) / back, fs::path(from) / back);
        return false;
    }
    return true;
}
