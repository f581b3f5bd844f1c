#include "platform/PathLookup.h"

#include "platform/FolderListingCache.h"
#include "platform/WatchedStatusCache.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace platform {

namespace {

bool EqualsNoCase(const char* a, const std::string& b) {
    size_t i = 0;
    for (; a[i] && i < b.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return !a[i] && i == b.size();
}

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// `state` receives the entry's own status when given. A look-up for a run
// of steps (`run` not 0) may take the entry's status as the run found it.
// Built in its place, the answer is never moved on its way out.
std::optional<FoundEntry> Describe(const std::string& folder, const std::string& name, uint64_t run,
                                   struct stat* state = nullptr) {
    std::optional<FoundEntry> entry;
    std::string path = Join(folder, name);
    struct stat st;
    // Most entries are no links: their own status is all there is to know.
    if (!WatchedStatusCache::Get().Lstat(path, run, st)) return entry;
    const bool link = S_ISLNK(st.st_mode);
    if (link && stat(path.c_str(), &st) != 0) return entry;
    entry.emplace();
    entry->name = name;
    entry->path = std::move(path);
    entry->link = link;
    entry->kind = S_ISREG(st.st_mode) ? EntryKind::File : S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::Other;
    entry->modified = static_cast<int64_t>(st.st_mtime);
    entry->size = static_cast<uint64_t>(st.st_size);
    if (state) *state = st;
    return entry;
}

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

DirHandle OpenFolder(const std::string& folder) {
    return DirHandle(opendir(folder.empty() ? "." : folder.c_str()), closedir);
}

bool IsSelfOrParent(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The first entry in directory order named `name` in any letter case;
// errno is ENOENT after a whole search that found nothing, else that of the
// failure (no descriptor free, no right to read the folder).
std::optional<FoundEntry> SearchListing(const std::string& folder, const std::string& name, uint64_t run,
                                        struct stat* state) {
    DirHandle dir = OpenFolder(folder);
    if (!dir) return std::nullopt;
    for (;;) {
        errno = 0;
        const dirent* item = readdir(dir.get());
        if (!item) break;
        if (IsSelfOrParent(item->d_name) || !EqualsNoCase(item->d_name, name)) continue;
        if (auto found = Describe(folder, item->d_name, run, state)) return found;
    }
    if (errno == 0) errno = ENOENT;
    return std::nullopt;
}

} // namespace

namespace {

// The search's answer for a folder whose status is known: a kept listing
// answers without a look at the name itself, and a name missing in the
// letters asked is answered from the folder's listing, read once per state
// of the folder. `exactTried`: the name as given is known to be missing.
// The folder's status is taken by value: `state` may be the caller's same
// record.
std::optional<FoundEntry> FindInKnownFolder(const std::string& folder, const std::string& name,
                                            const struct stat folderState, struct stat* state, bool exactTried,
                                            uint64_t run) {
    static const std::string kWorkingFolder = ".";
    const std::string& where = folder.empty() ? kWorkingFolder : folder;
    FolderListingCache& cache = FolderListingCache::Get();
    for (const bool read : {false, true}) {
        if (read && !exactTried)
            if (auto exact = Describe(folder, name, run, state)) return exact;
        if (auto known = cache.Find(where, name, folderState, read)) {
            if (!*known) {
                errno = ENOENT;
                return std::nullopt;
            }
            if (auto found = Describe(folder, **known, run, state)) return found;
            break;
        }
    }
    // A folder changed too lately to key a listing, one too large to keep,
    // or an entry gone since its listing was read: the folder is searched.
    if (!exactTried)
        if (auto exact = Describe(folder, name, run, state)) return exact;
    return SearchListing(folder, name, run, state);
}

// FindEntryNoCase for a name without '/'. One answer object on every way
// out: it is built in the caller's place and never moved.
std::optional<FoundEntry> FindNamedEntry(const std::string& folder, const std::string& name, uint64_t run,
                                         struct stat* state) {
    std::optional<FoundEntry> found = Describe(folder, name, run, state);
    if (!found) {
        struct stat folderState{};
        if (stat(folder.empty() ? "." : folder.c_str(), &folderState) != 0) return found;
        found = FindInKnownFolder(folder, name, folderState, state, true, run);
    }
    return found;
}

} // namespace

std::optional<FoundEntry> FindEntryNoCase(const std::string& folder, const std::string& name, uint64_t run,
                                          struct stat* state) {
    if (name.empty() || name.find('/') != std::string::npos) {
        errno = ENOENT;
        return std::nullopt;
    }
    return FindNamedEntry(folder, name, run, state);
}

std::optional<FoundEntry> FindFileWithStem(const std::string& folder, const std::string& stem) {
    DirHandle dir = OpenFolder(folder);
    if (!dir) return std::nullopt;
    for (;;) {
        errno = 0;
        const dirent* item = readdir(dir.get());
        if (!item) break;
        const std::string name = item->d_name;
        if (name.size() < stem.size() || !EqualsNoCase(name.substr(0, stem.size()).c_str(), stem)) continue;
        if (name.size() != stem.size() && name[stem.size()] != '.') continue;
        auto found = Describe(folder, name, 0);
        if (found && found->kind == EntryKind::File) return found;
    }
    if (errno == 0) errno = ENOENT;
    return std::nullopt;
}

// Each component found gives the status of the folder the next one is
// looked for in, so a missing name costs no look at its folder.
std::optional<std::string> ResolvePathNoCase(const std::string& path, uint64_t run) {
    std::string resolved = !path.empty() && path[0] == '/' ? "/" : "";
    struct stat folderState{};
    bool folderKnown = false;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(pos, end - pos);
        pos = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            resolved = Join(resolved, component);
            folderKnown = false;
            continue;
        }
        std::optional<FoundEntry> entry;
        if (folderKnown) {
            entry = FindInKnownFolder(resolved, component, folderState, &folderState, false, run);
        } else {
            entry = Describe(resolved, component, run, &folderState);
            if (!entry) {
                struct stat outer{};
                if (stat(resolved.empty() ? "." : resolved.c_str(), &outer) != 0) return std::nullopt;
                entry = FindInKnownFolder(resolved, component, outer, &folderState, true, run);
            }
        }
        if (!entry) return std::nullopt;
        folderKnown = true;
        resolved = entry->path;
    }
    return resolved.empty() ? std::string(".") : resolved;
}

namespace {

// The status of the folder `path` names (links followed) when it is spelled
// as on disk: every component was then found under its own name, as
// ResolvePathNoCase would have found it.
bool SpelledFolderStatus(const std::string& path, uint64_t run, struct stat& state) {
    if (!WatchedStatusCache::Get().Lstat(path, run, state)) return false;
    if (S_ISLNK(state.st_mode) && stat(path.c_str(), &state) != 0) return false;
    return S_ISDIR(state.st_mode);
}

} // namespace

std::optional<std::string> ResolveInFolderNoCase(const std::string& folder, const std::string& name, uint64_t run) {
    // Statuses are kept by the name without a closing '/'.
    size_t length = folder.size();
    while (length > 1 && folder[length - 1] == '/') --length;
    std::string trimmed;
    if (length != folder.size()) trimmed.assign(folder, 0, length);
    const std::string& path = length != folder.size() ? trimmed : folder;
    struct stat folderState;
    if (path.empty() || !SpelledFolderStatus(path, run, folderState)) return ResolvePathNoCase(Join(folder, name), run);
    return ResolveInFolderNoCase(path, folderState, name, run);
}

std::optional<std::string> ResolveInFolderNoCase(const std::string& folder, const struct stat& folderState,
                                                 const std::string& name, uint64_t run) {
    auto found = FindInKnownFolder(folder, name, folderState, nullptr, false, run);
    if (!found) return std::nullopt;
    return std::move(found->path);
}

std::optional<std::string> RealPath(const std::string& path) {
    char real[PATH_MAX];
    if (!realpath(path.empty() ? "." : path.c_str(), real)) return std::nullopt;
    return std::string(real);
}

bool IsPlainEntry(const FoundEntry& entry) {
    const std::string& name = entry.name;
    return !entry.link && !name.empty() && !IsSelfOrParent(name.c_str()) && name.find('/') == std::string::npos;
}

std::optional<std::string> RealPathOfEntry(const std::string& realFolder, const FoundEntry& entry) {
    if (!IsPlainEntry(entry)) return RealPath(entry.path);
    const std::string& name = entry.name;
    return realFolder == "/" ? "/" + name : realFolder + "/" + name;
}

bool LookupLackedResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

bool IsWithinRealFolder(const std::string& realPath, const std::string& realFolder) {
    if (realPath == realFolder) return true;
    std::string outer = realFolder;
    if (outer.empty() || outer.back() != '/') outer += '/';
    return realPath.compare(0, outer.size(), outer) == 0;
}

bool IsInsideFolder(const std::string& path, const std::string& folder) {
    const auto real = RealPath(path);
    if (!real) return false;
    const auto base = RealPath(folder);
    return base && IsWithinRealFolder(*real, *base);
}

} // namespace platform
