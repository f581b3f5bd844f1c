#include "mail/MailFolderStamps.h"

#include "platform/Clocks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unordered_map>

namespace {

// A change in the same clock tick as the folder's last one would leave its
// time as it is: a stamp that close to now is not trusted. Times in whole
// seconds (no nanoseconds) come from coarse file systems and need more.
bool IsSettled(const statx_timestamp& modified) {
    const int64_t modifiedMs = static_cast<int64_t>(modified.tv_sec) * 1000 + modified.tv_nsec / 1000000;
    const int64_t ageMs = platform::WallMilliseconds() - modifiedMs;
    return ageMs > (modified.tv_nsec == 0 ? 3000 : 200);
}

struct SyncedFolder {
    MailFolderStamp stamp;
    bool noRecent = false;
};

// One entry per mailbox folder of the store.
std::unordered_map<std::string, SyncedFolder>& Synced() {
    static std::unordered_map<std::string, SyncedFolder> folders;
    return folders;
}

} // namespace

namespace MailFolderStamps {

std::optional<MailFolderStamp> Of(const std::string& folder, const std::string& indexPath) {
    struct statx dir{}, index{};
    if (statx(AT_FDCWD, folder.c_str(), 0, STATX_BASIC_STATS, &dir) != 0 || !IsSettled(dir.stx_mtime) ||
        statx(AT_FDCWD, indexPath.c_str(), 0, STATX_BASIC_STATS, &index) != 0)
        return std::nullopt;
    return MailFolderStamp{dir.stx_ino,          dir.stx_mtime.tv_sec,  dir.stx_ctime.tv_sec,
                           dir.stx_mtime.tv_nsec, dir.stx_ctime.tv_nsec, index.stx_ino,
                           index.stx_size,       index.stx_mtime.tv_sec, index.stx_mtime.tv_nsec};
}

bool InLine(const std::string& folder, const std::optional<MailFolderStamp>& stamp) {
    const auto synced = Synced().find(folder);
    if (synced == Synced().end()) return false;
    if (stamp && synced->second.stamp == *stamp) return true;
    Synced().erase(synced);
    return false;
}

void Record(const std::string& folder, const MailFolderStamp& stamp) {
    // The same stamp keeps what was noted at it.
    const auto synced = Synced().find(folder);
    if (synced != Synced().end() && synced->second.stamp == stamp) return;
    Synced().insert_or_assign(folder, SyncedFolder{stamp});
}

bool NoRecent(const std::string& folder) {
    const auto synced = Synced().find(folder);
    return synced != Synced().end() && synced->second.noRecent;
}

void NoteNoRecent(const std::string& folder) {
    const auto synced = Synced().find(folder);
    if (synced != Synced().end()) synced->second.noRecent = true;
}

} // namespace MailFolderStamps
