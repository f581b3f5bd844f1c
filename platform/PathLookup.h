#pragma once
// Name look-up as the Windows-shaped callers expect it: a name is found
// without regard to ASCII letter case, the exact spelling winning when both
// exist, and the caller learns the name as stored on disk, its kind and times.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class EntryKind {
    File,   // a regular file
    Folder, // a directory
    Other,  // FIFO, socket, device: never served, since reading one can block
};

struct FoundEntry {
    std::string name;  // as stored on disk
    std::string path;  // folder + '/' + name
    EntryKind kind = EntryKind::Other;
    int64_t modified = 0; // last write, seconds since 1970 UTC
    uint64_t size = 0;
    bool link = false; // the name is a symbolic link; the rest describes its target
};

// The entry of `folder` called `name`, followed through symbolic links.
// A look-up made for a run of a connection's steps passes the run's serial:
// it may then answer from statuses kept since an earlier run, which a change
// on disk makes look again (see WatchedStatusCache). 0 looks at the disk.
// Nothing, with errno set: ENOENT when the name is not there; EMFILE when
// its folder could not be listed for want of a descriptor, and so on.
// `state` receives the entry's status (its target's for a link) when given.
std::optional<FoundEntry> FindEntryNoCase(const std::string& folder, const std::string& name, uint64_t run = 0,
                                          struct stat* state = nullptr);

// The errno of a failed look-up says that the process lacked a descriptor
// or memory to look: the name may well be there, and a later look-up can
// tell. Other failures (a folder that may not be listed) stand as "missing".
bool LookupLackedResources(int error);

// The first entry in directory order that is a regular file named `stem` or
// `stem` + '.' + anything, letter case ignored; errno as for FindEntryNoCase
// when there is none.
std::optional<FoundEntry> FindFileWithStem(const std::string& folder, const std::string& stem);

// A path ('/' separators) with every component looked up as FindEntryNoCase
// does; nothing, with errno set as there, when a component is missing or
// could not be looked for.
std::optional<std::string> ResolvePathNoCase(const std::string& path, uint64_t run = 0);

// ResolvePathNoCase(folder + '/' + name) for a name without '/'. A folder
// spelled as on disk, as most are, costs one look at its status, and a name
// it does not hold is then answered from the folder's kept listing; any
// other folder is resolved component by component.
std::optional<std::string> ResolveInFolderNoCase(const std::string& folder, const std::string& name, uint64_t run = 0);
// The same in a folder whose status (FindEntryNoCase's `state`) is at hand.
std::optional<std::string> ResolveInFolderNoCase(const std::string& folder, const struct stat& folderState,
                                                 const std::string& name, uint64_t run = 0);

// True when `path`, with symbolic links resolved, is `folder` itself or lies
// below it (compared at a folder boundary, so "/web2" is not inside "/web").
bool IsInsideFolder(const std::string& path, const std::string& folder);
// The same for a path and a folder whose links are resolved already.
bool IsWithinRealFolder(const std::string& realPath, const std::string& realFolder);

// `path` with symbolic links, "." and ".." resolved, from the root; nothing
// when a component is missing.
std::optional<std::string> RealPath(const std::string& path);
// The entry is no link and is named by itself, not through ".", ".." or a
// '/': its real path is its folder's real path and its name.
bool IsPlainEntry(const FoundEntry& entry);
// RealPath of an entry found in the folder whose real path is `realFolder`:
// nothing is looked at unless the entry is not plain.
std::optional<std::string> RealPathOfEntry(const std::string& realFolder, const FoundEntry& entry);

} // namespace platform
