#include "platform/PathLookup.h"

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

} // namespace

std::optional<FoundEntry> FindEntryNoCase(const std::string& folder, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    if (auto exact = Describe(folder, name)) return exact;
    DirHandle dir = OpenFolder(folder);
    if (!dir) return std::nullopt;
    while (dirent* item = readdir(dir.get())) {
        if (IsSelfOrParent(item->d_name) || !EqualsNoCase(item->d_name, name)) continue;
        if (auto found = Describe(folder, item->d_name)) return found;
    }
    return std::nullopt;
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

bool IsInsideFolder(const std::string& path, const std::string& folder) {
    char real[PATH_MAX];
    char base[PATH_MAX];
    if (!realpath(path.c_str(), real) || !realpath(folder.empty() ? "." : folder.c_str(), base)) return false;
    const std::string inner = real;
    std::string outer = base;
    if (inner == outer) return true;
    if (outer.back() != '/') outer += '/';
    return inner.compare(0, outer.size(), outer) == 0;
}

} // namespace platform
