/*
 * Keeps one table for the process, under one mutex: folder, lower-case name, number of holds. Hold
 * raises the number, Release lowers it and removes what reaches zero, and HeldIn copies out the
 * names left. Each Hold needs its own Release with the same folder and name, or the name stays
 * held.
 */
#include "mail/MailBatchNames.h"

#include "foundation/StringHelpers.h"

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

namespace {

struct HeldNames {
    std::mutex mutex;
    // Per folder ("device:inode"): each lower-case name held, and by how
    // many batches.
    std::unordered_map<std::string, std::unordered_map<std::string, size_t>> held;
};

HeldNames& Held() {
    static HeldNames names;
    return names;
}

// Empty when the folder can't be looked at.
std::string FolderKey(int folderFd) {
    struct stat folder {};
    if (folderFd == -1 || ::fstat(folderFd, &folder) != 0) return {};
    return std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino);
}

} // namespace

void MailBatchNames::Hold(int folderFd, const std::string& name) {
    const std::string folder = FolderKey(folderFd);
    // Nothing is stored under the empty key, so Release and HeldIn find nothing for a folder that
    // can't be looked at.
    if (folder.empty()) return;
    std::lock_guard<std::mutex> hold(Held().mutex);
    ++Held().held[folder][StrToLower(name)];
}

void MailBatchNames::Release(int folderFd, const std::string& name) {
    const std::string folder = FolderKey(folderFd);
    std::lock_guard<std::mutex> hold(Held().mutex);
    const auto names = Held().held.find(folder);
    if (names == Held().held.end()) return;
    const auto entry = names->second.find(StrToLower(name));
    // With two batches on one name, the first release takes 2 to 1 and the name stays; the second
    // takes 1 to 0 and it goes.
    if (entry == names->second.end() || --entry->second > 0) return;
    names->second.erase(entry);
    // An emptied folder goes too, so that HeldIn can tell from the empty table that it needs no
    // fstat.
    if (names->second.empty()) Held().held.erase(names);
}

std::unordered_set<std::string> MailBatchNames::HeldIn(int folderFd) {
    std::unordered_set<std::string> names;
    {
        std::lock_guard<std::mutex> hold(Held().mutex);
        if (Held().held.empty()) return names;
    }
    const std::string folder = FolderKey(folderFd);
    std::lock_guard<std::mutex> hold(Held().mutex);
    const auto held = Held().held.find(folder);
    if (held != Held().held.end())
        for (const auto& [name, batches] : held->second) names.insert(name);
    return names;
}
