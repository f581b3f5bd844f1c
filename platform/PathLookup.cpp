#include "platform/PathLookup.h"

#include "platform/FolderListingCache.h"

#include <dirent.h>
#include <sys/stat.h>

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

std::optional<FoundEntry> Describe(const std::string& folder, const std::string& name) {
    FoundEntry entry;
    entry.name = name;
    entry.path = Join(folder, name);
    struct stat st{};
    if (stat(entry.path.c_str(), &st) != 0) return std::nullopt;
    entry.kind = S_ISREG(st.st_mode) ? EntryKind::File : S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::Other;
    entry.modified = static_cast<int64_t>(st.st_mtime);
    entry.size = static_cast<uint64_t>(st.st_size);
    return entry;
}

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

DirHandle OpenFolder(const std::string& folder) {
    return DirHandle(opendir(folder.empty() ? "." : folder.c_str()), closedir);
}

bool IsSelfOrParent(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

std::optional<FoundEntry> SearchListing(const std::string& folder, const std::string& name) {
    DirHandle dir = OpenFolder(folder);
    if (!dir) return std::nullopt;
    while (dirent* item = readdir(dir.get())) {
        if (IsSelfOrParent(item->d_name) || !EqualsNoCase(item->d_name, name)) continue;
        if (auto found = Describe(folder, item->d_name)) return found;
    }
    return std::nullopt;
}

} // namespace

std::optional<FoundEntry> FindEntryNoCase(const std::string& folder, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    if (auto exact = Describe(folder, name)) return exact;
    const std::string where = folder.empty() ? "." : folder;
    struct stat state{};
    if (stat(where.c_str(), &state) != 0) return std::nullopt;
    FolderListingCache& cache = FolderListingCache::Get();
    if (auto known = cache.Find(where, name, state)) {
        if (!*known) return std::nullopt;
        if (auto found = Describe(folder, **known)) return found;
    }
    std::optional<FoundEntry> found = SearchListing(folder, name);
    cache.Store(where, name, state, found ? std::optional<std::string>(found->name) : std::nullopt);
    return found;
}

std::optional<FoundEntry> FindFileWithStem(const std::string& folder, const std::string& stem) {
    DirHandle dir = OpenFolder(folder);
    if (!dir) return std::nullopt;
    while (dirent* item = readdir(dir.get())) {
        const std::string name = item->d_name;
        if (name.size() < stem.size() || !EqualsNoCase(name.substr(0, stem.size()).c_str(), stem)) continue;
        if (name.size() != stem.size() && name[stem.size()] != '.') continue;
        auto found = Describe(folder, name);
        if (found && found->kind == EntryKind::File) return found;
    }
    return std::nullopt;
}

std::optional<std::string> ResolvePathNoCase(const std::string& path) {
    std::string resolved = !path.empty() && path[0] == '/' ? "/" : "";
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(pos, end - pos);
        pos = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            resolved = Join(resolved, component);
            continue;
        }
        auto entry = FindEntryNoCase(resolved, component);
        if (!entry) return std::nullopt;
        resolved = entry->path;
    }
    return resolved.empty() ? std::string(".") : resolved;
}

std::optional<std::string> RealPath(const std::string& path) {
    char real[PATH_MAX];
    if (!realpath(path.empty() ? "." : path.c_str(), real)) return std::nullopt;
    return std::string(real);
}

bool IsRealPathInsideFolder(const std::string& realPath, const std::string& folder) {
    const auto base = RealPath(folder);
    if (!base) return false;
    std::string outer = *base;
    if (realPath == outer) return true;
    if (outer.back() != '/') outer += '/';
    return realPath.compare(0, outer.size(), outer) == 0;
}

bool IsInsideFolder(const std::string& path, const std::string& folder) {
    const auto real = RealPath(path);
    return real && IsRealPathInsideFolder(*real, folder);
}

} // namespace platform
