#include "mail/MailBatchNames.h"

#include "foundation/StringHelpers.h"

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

namespace {

struct HeldNames {
    std::mutex mutex;
    // "device:inode/lower-case name" to how many batches hold it.
    std::unordered_map<std::string, size_t> held;
};

HeldNames& Held() {
    static HeldNames names;
    return names;
}

// Empty when the folder can't be looked at.
std::string KeyOf(int folderFd, const std::string& name) {
    struct stat folder {};
    if (folderFd == -1 || ::fstat(folderFd, &folder) != 0) return {};
    return std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino) + "/" + StrToLower(name);
}

} // namespace

void MailBatchNames::Hold(int folderFd, const std::string& name) {
    const std::string key = KeyOf(folderFd, name);
    if (key.empty()) return;
    std::lock_guard<std::mutex> hold(Held().mutex);
    ++Held().held[key];
}

void MailBatchNames::Release(int folderFd, const std::string& name) {
    const std::string key = KeyOf(folderFd, name);
    std::lock_guard<std::mutex> hold(Held().mutex);
    const auto entry = Held().held.find(key);
    if (entry != Held().held.end() && --entry->second == 0) Held().held.erase(entry);
}

bool MailBatchNames::Holds(int folderFd, const std::string& name) {
    std::lock_guard<std::mutex> hold(Held().mutex);
    if (Held().held.empty()) return false;
    const std::string key = KeyOf(folderFd, name);
    return !key.empty() && Held().held.count(key) != 0;
}
