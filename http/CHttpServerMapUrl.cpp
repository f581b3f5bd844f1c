// URL mapping of the web server: from a request path to a file below the
// chosen root, with the access lines of every folder on the way.
#include "foundation/StepActivity.h"
#include "foundation/StringHelpers.h"
#include "foundation/UrlCoding.h"
#include "foundation/WebHostEntry.h"
#include "http/CHttpServer.h"
#include "http/WebSettings.h"
#include "platform/FileSystem.h"
#include "platform/IsapiConstants.h"
#include "platform/PathLookup.h"
#include "server/CConnection.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>

namespace {

const char* const kRedirect = "Redirect";
const char* const kForward = "Forward";
const char* const kForbidden = "Forbidden";
const char* const kUnavailable = "Unavailable";

std::string WorkingFolder() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::current_path(error);
    return error ? std::string() : folder.string();
}

// The path is the tree's name itself or goes on below it.
bool EntersTree(std::string_view p, std::string_view tree) {
    return p.substr(0, tree.size()) == tree && (p.size() == tree.size() || p[tree.size()] == '/');
}

// Decoded text that could name something outside its folder: a backslash, a
// zero byte, or a ".." segment.
bool IsUnsafePath(const std::string& p) {
    if (p.find('\\') != std::string::npos || p.find('\0') != std::string::npos) return true;
    for (size_t dots = p.find(".."); dots != std::string::npos; dots = p.find("..", dots + 1)) {
        const bool opens = dots == 0 || p[dots - 1] == '/';
        const bool closes = dots + 2 == p.size() || p[dots + 2] == '/';
        if (opens && closes) return true;
    }
    return false;
}

bool IsDeviceName(std::string_view name, std::string_view ext) {
    if (!ext.empty()) return false;
    if (StrEqualsNoCase(name, "aux") || StrEqualsNoCase(name, "con")) return true;
    return name.size() == 4 && (StrStartsWithNoCase(name, "lpt") || StrStartsWithNoCase(name, "com"));
}

bool IsProtectedExtension(std::string_view ext) {
    return StrEqualsNoCase(ext, ".htaccess") || StrEqualsNoCase(ext, ".htpasswd") || StrEqualsNoCase(ext, ".htgroup");
}

bool IsHidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// After a look-up that found nothing: "Unavailable" when its folder could not
// be searched for want of a descriptor, for the name may be there; else `missing`.
std::string MissingOrUnavailable(std::string missing) {
    return platform::LookupLackedResources(errno) ? kUnavailable : missing;
}

std::string_view ExtensionOf(std::string_view name) {
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

std::string_view WithoutSlash(std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    return folder;
}

// The web root of the request's host: its "HTTPHOST" entry, else the
// server's base folder, or the alias folder the path's first segment names,
// which is then cut from `p`. False when nothing is served from a folder:
// `mapped` is then "Forward" (with the target in `root`), "Redirect", or as
// it was.
bool ChooseWebRoot(const WebSettings& settings, const std::string& host, bool tls, std::string& p, std::string& root,
                   std::string& mapped) {
    const std::string* base = &settings.BaseFolder(tls);
    const std::string* aliasHost = nullptr;
    if (const std::string* hostEntry = host.empty() ? nullptr : settings.HostEntry(host)) {
        WebHostEntry entry = WebHostEntry::Parse(*hostEntry);
        if (entry.Forwards()) {
            root = std::move(entry.root);
            mapped = kForward;
            return false;
        }
        base = settings.HostRoot(host);
        aliasHost = &host;
    }
    const size_t segmentEnd = p.find('/', 1);
    const std::string_view segment =
        p.empty() ? std::string_view()
                  : std::string_view(p).substr(1, segmentEnd == std::string::npos ? segmentEnd : segmentEnd - 1);
    if (const std::string* folder = settings.AliasFolder(aliasHost, segment)) {
        base = folder;
        p.erase(0, 1 + segment.size());
        if (p.empty()) {
            mapped = kRedirect;
            return false;
        }
    }
    // A web root that is not configured serves nothing, never the file system's root.
    if (base->empty()) return false;
    root = *base;
    return true;
}

bool NewLinesDenyAll(const CHttpServer::AccessLines& lines, size_t from) {
    for (size_t i = from; i < lines.size(); ++i)
        if (StrCompareNoCase(lines[i], "DENY FROM ALL", 13) == 0) return true;
    return false;
}

// Walks from the root down the folders of `folderPart`: each looked up
// without regard to case, none hidden, none outside the root, and each one's
// access file applied. True with the folder reached in `folder`, left empty
// while that is the root itself, and the real paths of both, when the walk
// resolved them, in `realRoot` and `realFolder`; false with `mapped` the
// missing name or "Forbidden".
bool WalkFolders(const std::string& root, std::string_view folderPart, CHttpServer::AccessLines* accessLines,
                 std::string& folder, std::optional<std::string>& realRoot, std::optional<std::string>& realFolder,
                 std::string& mapped) {
    size_t start = 0;
    while (start < folderPart.size()) {
        size_t end = folderPart.find('/', start);
        if (end == std::string_view::npos) end = folderPart.size();
        const std::string_view segment = folderPart.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") continue;
        const std::string& here = folder.empty() ? root : folder;
        const std::string name(segment);
        struct stat state{};
        auto entry = platform::FindEntryNoCase(here, name, StepActivity::CurrentRun(), &state);
        if (!entry) {
            mapped = MissingOrUnavailable(here + name);
            return false;
        }
        if (entry->kind != platform::EntryKind::Folder || IsHidden(entry->name)) {
            mapped = here + name;
            return false;
        }
        realFolder = platform::RealPath(entry->path);
        if (realFolder && !realRoot) realRoot = platform::RealPath(root);
        if (!realFolder || !realRoot || !platform::IsWithinRealFolder(*realFolder, *realRoot)) {
            mapped = kForbidden;
            return false;
        }
        if (accessLines) {
            const size_t before = accessLines->size();
            if (CHttpServer::ReadFolderAccess(entry->path, state, *accessLines) == CHttpServer::AccessFile::Unreadable) {
                mapped = kUnavailable;
                return false;
            }
            if (NewLinesDenyAll(*accessLines, before)) {
                mapped = kForbidden;
                return false;
            }
        }
        folder = WithSlash(std::move(entry->path));
    }
    return true;
}

} // namespace

bool CHttpServer::MapUrl(CConnection* connection, std::string& path, std::string& pathInfo, std::string& mapped,
                         std::string& ext, std::string& root, AccessLines* accessLines, std::string& host, bool tls,
                         int64_t& fileTime) {
    return MapUrl(*Settings(), connection, path, pathInfo, mapped, ext, root, accessLines, host, tls, fileTime);
}

bool CHttpServer::MapUrl(const WebSettings& settings, CConnection* connection, std::string& path,
                         std::string& pathInfo, std::string& mapped, std::string& ext, std::string& root,
                         AccessLines* accessLines, std::string& host, bool tls, int64_t& fileTime) {
    std::string p = UrlDecode(path);
    uint16_t hostPort = 80;
    if (size_t colon = host.find(':'); colon != std::string::npos) {
        hostPort = static_cast<uint16_t>(ReadDecimal(host.c_str() + colon + 1));
        host.erase(colon);
    }
    if (IsUnsafePath(p)) {
        mapped = kForbidden;
        return false;
    }

    if (EntersTree(p, "/ixta-intern")) {
        root = WorkingFolder() + "/intern";
        p.erase(0, 12);
    } else if (EntersTree(p, "/ixta-admin")) {
        if (hostPort != g_ConfigPort || connection->localPort != g_ConfigPort) return false;
        root = WorkingFolder() + "/admin";
        p.erase(0, 11);
        if (p.empty()) {
            mapped = kRedirect;
            return false;
        }
    } else {
        if (hostPort == g_ConfigPort && (tls ? g_ConfigPort != g_HttpsPort : g_ConfigPort != g_HttpPort)) return false;
        if (!ChooseWebRoot(settings, host, tls, p, root, mapped)) return false;
    }

    // The root's access file is looked for before the root gets its closing
    // slash, so most roots are passed as they stand.
    const AccessFile rootAccess = accessLines ? ReadFolderAccess(root, *accessLines) : AccessFile::Missing;
    if (root.back() != '/') root += '/';
    if (rootAccess == AccessFile::Unreadable) {
        mapped = kUnavailable;
        return false;
    }
    if (RepairPathInfo(root, p, path, pathInfo) && IsUnsafePath(p)) {
        mapped = kForbidden;
        return false;
    }

    // Split into folder part, file name and extension.
    const std::string_view whole(p);
    const size_t slash = whole.rfind('/');
    const std::string_view folderPart = slash == std::string_view::npos ? std::string_view() : whole.substr(0, slash + 1);
    const std::string_view fileName = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
    ext = ExtensionOf(fileName);
    if (IsDeviceName(fileName.substr(0, fileName.size() - ext.size()), ext)) {
        mapped = root;
        return false;
    }
    if (IsProtectedExtension(ext)) {
        ext.clear();
        mapped = kForbidden;
        return false;
    }

    std::string walked;
    RealFolders real;
    if (!WalkFolders(root, folderPart, accessLines, walked, real.root, real.folder, mapped)) return false;
    const std::string& folder = walked.empty() ? root : walked;

    if (fileName.empty()) {
        mapped = folder;
        return MapFolder(settings, connection, folder, root, real, mapped, ext, accessLines, fileTime);
    }

    mapped.assign(folder).append(fileName);
    if (!Notify(connection, win::SF_NOTIFY_URL_MAP, &mapped)) {
        mapped = "-1";
        return false;
    }
    auto entry = platform::FindEntryNoCase(folder, platform::StripQuotes(fileName), StepActivity::CurrentRun());
    if (!entry) {
        mapped = MissingOrUnavailable(mapped);
        return false;
    }
    if (IsHidden(entry->name) || entry->kind == platform::EntryKind::Other) return false;
    if (entry->kind == platform::EntryKind::Folder) {
        if (accessLines) accessLines->clear();
        mapped = kRedirect;
        return false;
    }
    if (!AdmitFile(root, folder, real, *entry, accessLines)) {
        mapped = kForbidden;
        return false;
    }
    mapped = entry->path;
    fileTime = entry->modified;
    return true;
}

bool CHttpServer::ReadRealFolderAccess(const std::string& root, const std::string& file, AccessLines& lines) {
    std::error_code error;
    const std::filesystem::path realRoot = std::filesystem::weakly_canonical(root, error);
    if (error) return true;
    const std::filesystem::path realFolder = std::filesystem::canonical(file, error).parent_path();
    if (error) return true;
    const std::filesystem::path below = realFolder.lexically_relative(realRoot);
    // Outside the root the mapping refuses the file on its own.
    if (below.empty() || *below.begin() == "..") return true;
    std::filesystem::path folder = realRoot;
    auto read = [&lines](const std::filesystem::path& where) {
        const size_t before = lines.size();
        if (ReadFolderAccess(where.string(), lines) == AccessFile::Unreadable) return false;
        return !NewLinesDenyAll(lines, before);
    };
    // As on the URL's way, the root's own "deny from all" changes nothing.
    if (ReadFolderAccess(folder.string(), lines) == AccessFile::Unreadable) return false;
    for (const std::filesystem::path& part : below) {
        if (part == ".") continue;
        folder /= part;
        if (!read(folder)) return false;
    }
    return true;
}

// A file reached through a link obeys the access files of the folders it
// really lies in as well as those on the URL's way: their lines go after
// the URL's, and a "require" or "deny from all" of either side holds.
bool CHttpServer::AddRealFolderAccess(const std::string& root, const std::string& realUrlFolder,
                                      const std::string& file, const std::string& realFile, AccessLines& lines) {
    const size_t slash = realFile.rfind('/');
    const std::string realFolder = slash == 0 ? "/" : realFile.substr(0, slash);
    if (realFolder == realUrlFolder) return true;
    AccessLines real;
    if (!ReadRealFolderAccess(root, file, real)) return false;
    lines.insert(lines.end(), real.begin(), real.end());
    return true;
}

// The file must really lie below the root, and it obeys the access files of
// the folders it really lies in. The root's links and the URL folder's are
// resolved once for the whole mapping (the walk down to the folder may have
// resolved them already), the file's own only when it is a link. A
// file right in the root that is no link lies in the root whatever the
// root's real path is, and in no other folder: nothing needs resolving.
bool CHttpServer::AdmitFile(const std::string& root, const std::string& urlFolder, RealFolders& real,
                            const platform::FoundEntry& file, AccessLines* accessLines) {
    const std::string_view rootFolder = WithoutSlash(root);
    const bool inRoot = WithoutSlash(urlFolder) == rootFolder;
    if (inRoot && platform::IsPlainEntry(file)) return true;
    if (!real.root) real.root = platform::RealPath(std::string(rootFolder));
    if (!real.root) return false;
    if (!inRoot && !real.folder) real.folder = platform::RealPath(std::string(WithoutSlash(urlFolder)));
    const std::optional<std::string>& realFolder = inRoot ? real.root : real.folder;
    if (!realFolder) return false;
    const auto realFile = platform::RealPathOfEntry(*realFolder, file);
    if (!realFile || !platform::IsWithinRealFolder(*realFile, *real.root)) return false;
    return !accessLines || AddRealFolderAccess(root, *realFolder, file.path, *realFile, *accessLines);
}

bool CHttpServer::MapFolder(const WebSettings& settings, CConnection* connection, const std::string& folder, const std::string& root,
                            RealFolders& real, std::string& mapped, std::string& ext, AccessLines* accessLines,
                            int64_t& fileTime) {
    if (!Notify(connection, win::SF_NOTIFY_URL_MAP, &mapped)) {
        mapped = "-1";
        return false;
    }
    std::optional<platform::FoundEntry> found;
    std::string document;
    if (accessLines && GetDefaultDocument(*accessLines, document)) {
        document = platform::StripQuotes(document);
        if (document.find('.') == std::string::npos)
            found = platform::FindFileWithStem(folder, document);
        else
            found = platform::FindEntryNoCase(folder, document, StepActivity::CurrentRun());
        if (!found) mapped = MissingOrUnavailable(mapped);
    } else {
        for (const std::string& name : settings.StandardDocuments()) {
            found = platform::FindEntryNoCase(folder, name, StepActivity::CurrentRun());
            if (found && found->kind == platform::EntryKind::File) break;
            if (!found) {
                mapped = MissingOrUnavailable(mapped);
                if (mapped == kUnavailable) break;
            }
            found.reset();
        }
    }
    if (!found || found->kind != platform::EntryKind::File || IsHidden(found->name)) return false;
    if (!AdmitFile(root, folder, real, *found, accessLines)) {
        mapped = kForbidden;
        return false;
    }
    mapped = found->path;
    ext = ExtensionOf(found->name);
    fileTime = found->modified;
    return true;
}

// Moves path-info segments back onto the path while the path names a folder:
// "/lib.old/page.htm", split by the head parser at the dot, is the file
// page.htm in the folder lib.old. Answers whether anything was moved.
bool CHttpServer::RepairPathInfo(const std::string& base, std::string& p, std::string& path, std::string& pathInfo) {
    if (p.empty() || p.back() == '/' || pathInfo.empty()) return false;
    std::string info = pathInfo;
    bool moved = false;
    while (!info.empty()) {
        auto candidate = platform::ResolvePathNoCase(base + p.substr(p[0] == '/' ? 1 : 0), StepActivity::CurrentRun());
        if (!candidate) break;
        std::error_code error;
        if (!std::filesystem::is_directory(*candidate, error)) break;
        const bool lastPass = info == "/";
        const size_t next = info.find('/', 1);
        const std::string segment = info.substr(0, next);
        info.erase(0, segment.size());
        p += UrlDecode(segment);
        moved = true;
        if (lastPass || IsUnsafePath(p)) break;
    }
    if (!moved) return false;
    pathInfo = info;
    // The path keeps what the mapping removed in front (a tree or an alias).
    const std::string decoded = UrlDecode(path);
    size_t k = 0;
    while (k < decoded.size() && p.compare(0, decoded.size() - k, decoded, k, std::string::npos) != 0) ++k;
    path = UrlEncode(decoded.substr(0, k) + p);
    return true;
}
