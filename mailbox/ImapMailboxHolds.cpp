#include "mailbox/ImapMailboxHolds.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace {

struct Registry {
    std::mutex mutex;
    // Told when a change ends.
    std::condition_variable changed;
    // Per held folder: its holds, by owner.
    std::map<std::string, std::map<const void*, size_t>> held;
    // The folders a RENAME or DELETE is changing.
    std::set<std::string> changing;
};

Registry& Shared() {
    static Registry registry;
    return registry;
}

// Whether `path` is `folder` or lies below it.
bool IsWithin(const std::string& path, const std::string& folder) {
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

ImapMailboxHolds::Hold& ImapMailboxHolds::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        Release();
        folder_ = std::move(other.folder_);
        owner_ = other.owner_;
        other.folder_.clear();
    }
    return *this;
}

void ImapMailboxHolds::Hold::Release() {
    if (folder_.empty()) return;
    Registry& registry = Shared();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto held = registry.held.find(folder_);
    if (held != registry.held.end()) {
        const auto own = held->second.find(owner_);
        if (own != held->second.end() && --own->second == 0) held->second.erase(own);
        if (held->second.empty()) registry.held.erase(held);
    }
    folder_.clear();
}

ImapMailboxHolds::Hold ImapMailboxHolds::Take(const std::string& folder, const void* owner) {
    // A change is one step of another session (a rename, or the removal of
    // one folder's files); past this it is taken as stuck.
    constexpr std::chrono::seconds kChangeWait{10};
    if (folder.empty()) return {};
    Registry& registry = Shared();
    std::unique_lock<std::mutex> lock(registry.mutex);
    const auto changed = [&] {
        for (const std::string& changing : registry.changing)
            if (IsWithin(folder, changing)) return false;
        return true;
    };
    // What the change leaves is the truth: a folder it failed to move stays held.
    if (!registry.changed.wait_for(lock, kChangeWait, changed)) return {};
    // Looked at under the lock: no change of it can come between.
    if (!IsFolder(folder)) return {};
    ++registry.held[folder][owner];
    return Hold(folder, owner);
}

ImapMailboxHolds::Change ImapMailboxHolds::Changing(const std::string& folder, const void* owner,
                                                    const std::function<bool()>& change) {
    Registry& registry = Shared();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        // The held folders at or below `folder` sort from it on.
        for (auto held = registry.held.lower_bound(folder); held != registry.held.end(); ++held) {
            const bool others = held->second.size() > 1 || held->second.count(owner) == 0;
            if (IsWithin(held->first, folder) && others) return Change::kInUse;
            if (held->first.compare(0, folder.size(), folder) != 0) break;
        }
        for (const std::string& changing : registry.changing)
            if (IsWithin(changing, folder) || IsWithin(folder, changing)) return Change::kInUse;
        registry.changing.insert(folder);
    }
    // A DELETE of many files runs without the lock: only holds of this
    // folder wait for it.
    const auto end = [&registry, &folder] {
        {
            std::lock_guard<std::mutex> lock(registry.mutex);
            registry.changing.erase(folder);
        }
        registry.changed.notify_all();
    };
    bool done = false;
    try {
        done = change();
    } catch (...) {
        end();
        throw;
    }
    end();
    return done ? Change::kDone : Change::kFailed;
}
