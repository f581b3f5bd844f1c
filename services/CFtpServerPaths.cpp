// The client's tree: its root is the user's home folder, each virtual folder
// shows as a folder in that root, and no client path leads out of them.
#include "services/CFtpServer.h"

#include "platform/FileSystem.h"
#include "platform/FileSystemNames.h"
#include "platform/PathLookup.h"

#include <sys/stat.h>

namespace {

// A lone "/" stays, since it is the root itself; "/srv//" becomes "/srv".
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The components of a path with "." and ".." applied; false when ".." climbs
// above the start.
bool Normalise(const std::string& path, std::vector<std::string>& components) {
    // SplitPath has already dropped empty components, so "a//b/./c/../d" ends as a, b, d.
    for (const std::string& component : CFtpServer::SplitPath(path)) {
        if (component == ".") continue;
        if (component == "..") {
            if (components.empty()) return false;
            components.pop_back();
            continue;
        }
        components.push_back(component);
    }
    return true;
}

// The name the client sees and the folder on disk behind it, as SplitAtEquals delivers them.
struct VirtualFolder {
    std::string name;
    std::string folder;
};

// The first item with exactly this name wins, case included; items that do not split are passed
// over.
std::optional<VirtualFolder> FindVirtualFolder(const FtpSessionState& record, const std::string& name) {
    for (const std::string& item : record.virtualFolders) {
        VirtualFolder found;
        if (CFtpServer::SplitAtEquals(item, found.name, found.folder) && found.name == name) return found;
    }
    return std::nullopt;
}

} // namespace

// Joins by text alone, without a look at the disk. "/srv/", "/pub" and "a.txt" give
// "/srv/pub/a.txt"; with "/" as virtualPath that slash already separates, so none is added.
std::string CFtpServer::MapPath(const std::string& baseFolder, const std::string& virtualPath,
                                const std::string& argument) {
    std::string path = baseFolder;
    if (!path.empty() && path.back() == '/') path.pop_back();
    path += virtualPath;
    if ((argument.empty() || argument[0] != '/') && virtualPath != "/") path += '/';
    return path + argument;
}

// Empty components vanish: "/a//b/" gives a and b, while "" and "/" give nothing.
std::vector<std::string> CFtpServer::SplitPath(const std::string& path) {
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// Splits "name=folder", with an optional further "=" after the folder. Returns false, leaving name
// and folder untouched, when there is no second piece or it is empty, as in "docs=".
bool CFtpServer::SplitAtEquals(const std::string& item, std::string& name, std::string& folder) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t equals; (equals = item.find('=', start)) != std::string::npos; start = equals + 1) {
        std::string piece = item.substr(start, equals - start);
        const size_t first = piece.find_first_not_of(" \t");
        // Blank pieces before an "=" are skipped, so they do not count as the name or the folder.
        if (first == std::string::npos) continue;
        piece = piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
        pieces.push_back(piece);
    }
    // The text after the last "=" is added as it stands, untrimmed and even when empty.
    pieces.push_back(item.substr(start));
    if (pieces.size() < 2 || pieces[1].empty()) return false;
    name = platform::FileSystemText(pieces[0]);
    folder = WithoutTrailingSlash(platform::SettingPath(pieces[1]));
    return true;
}

// The path as the client sees it: virtual folder "docs" with virtualPath "/sub" gives "/docs/sub",
// and with "/" just "/docs".
std::string CFtpServer::CurrentDirectory(const FtpSessionState& record) {
    if (record.virtualFolder.empty()) return record.virtualPath;
    return "/" + record.virtualFolder + (record.virtualPath != "/" ? record.virtualPath : "");
}

// Returns -1 when path lies outside folder, 0 when it is the folder itself and 1 when it is below.
// real receives the path in its on-disk spelling; names that do not exist yet are allowed, so it
// can serve for something to be created.
int CFtpServer::CheckPathInside(const std::string& folder, const std::string& path, std::string& real) {
    const std::string root = WithoutTrailingSlash(folder);
    std::vector<std::string> rootParts, pathParts;
    // Whole components are compared, so "/srv/ftp2" is not inside "/srv/ftp". The size test must
    // come before std::equal, which would otherwise read past the end of pathParts. Both paths
    // must also be absolute or both relative.
    if (!Normalise(root, rootParts) || !Normalise(path, pathParts) || pathParts.size() < rootParts.size() ||
        !std::equal(rootParts.begin(), rootParts.end(), pathParts.begin()) ||
        (root.empty() || root[0] == '/') != (path.empty() || path[0] == '/'))
        return -1;
    // Below the folder each name is looked up as stored on disk; the deepest
    // one that exists, links resolved, must still lie inside.
    real = root;
    // existing follows real while names are found and stays behind at the first miss. With "pub"
    // on disk, "/srv/Pub/new/x" leaves existing at "/srv/pub" and real at "/srv/pub/new/x".
    std::string existing = root;
    for (size_t i = rootParts.size(); i < pathParts.size(); ++i) {
        const std::string& name = pathParts[i];
        // Once a name is missing, nothing below it can exist, so the remaining names are appended
        // without a lookup.
        if (existing == real) {
            if (auto entry = platform::FindEntryNoCase(real, name)) {
                real = entry->path;
                existing = real;
                continue;
            }
        }
        real += (real.back() == '/' ? "" : "/") + name;
        // A dangling link is no free name: creating it would write where it points.
        struct stat st{};
        if (lstat(real.c_str(), &st) == 0) return -1;
    }
    if (!platform::IsInsideFolder(existing, root)) return -1;
    return pathParts.size() == rootParts.size() ? 0 : 1;
}

// Turns a client argument into a disk path and the root it belongs to, or nothing when it is
// refused.
std::optional<CFtpServer::Mapped> CFtpServer::MapArgument(const FtpSessionState& record,
                                                          const std::string& argument) {
    // The explicit length 2 puts the NUL into the search set; without it the set would end after
    // the backslash. A NUL in a path would cut it short at c_str().
    if (argument.find_first_of(std::string("\\\0", 2)) != std::string::npos) return std::nullopt;
    const std::string ftpPath =
        !argument.empty() && argument[0] == '/' ? argument : CurrentDirectory(record) + "/" + argument;
    std::vector<std::string> components;
    // Dots are resolved before the root is chosen, so "/docs/../a" means "a" in the home folder
    // even if "docs" is virtual.
    if (!Normalise(ftpPath, components)) return std::nullopt;
    Mapped mapped;
    mapped.root = record.homeFolder;
    size_t first = 0;
    if (!components.empty()) {
        // A virtual folder hides a home folder of the same name.
        if (auto folder = FindVirtualFolder(record, components[0])) {
            mapped.root = folder->folder;
            first = 1;
        }
    }
    std::string path = WithoutTrailingSlash(mapped.root);
    for (size_t i = first; i < components.size(); ++i) path += (path.back() == '/' ? "" : "/") + components[i];
    std::string real;
    if (CheckPathInside(mapped.root, path, real) < 0) return std::nullopt;
    mapped.root = WithoutTrailingSlash(mapped.root);
    mapped.path = real;
    return mapped;
}

// Starts over from the home root, so a relative ftpPath counts from there as well. Only the record
// changes; the disk is not consulted. After false the record stands at the home root, not at its
// former directory.
bool CFtpServer::ChangeDirectory(FtpSessionState& record, const std::string& ftpPath) {
    record.virtualPath = std::string(1, '/');
    record.virtualFolder.clear();
    record.baseFolder = record.homeFolder;
    for (const std::string& component : SplitPath(ftpPath)) {
        if (component == ".") continue;
        if (component == "..") {
            // At the top of a virtual folder ".." leads back to the home root; at the home root it
            // fails.
            if (record.virtualPath == "/") {
                if (record.virtualFolder.empty()) return false;
                record.virtualFolder.clear();
                record.baseFolder = record.homeFolder;
                continue;
            }
            const size_t slash = record.virtualPath.rfind('/');
            // "/a/b" becomes "/a"; for "/a" the slash is at 0, and cutting there would leave an
            // empty path instead of "/".
            record.virtualPath = slash == 0 ? "/" : record.virtualPath.substr(0, slash);
            continue;
        }
        // Virtual folders show only in the root of the home tree.
        if (record.virtualFolder.empty() && record.virtualPath == "/") {
            // virtualPath stays "/" here because it counts from the virtual folder: "/docs/sub"
            // ends with virtualFolder "docs" and virtualPath "/sub".
            if (auto folder = FindVirtualFolder(record, component)) {
                record.baseFolder = folder->folder;
                record.virtualFolder = folder->name;
                continue;
            }
        }
        record.virtualPath = record.virtualPath == "/" ? "/" + component : record.virtualPath + "/" + component;
    }
    return true;
}
