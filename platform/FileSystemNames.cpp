/*
 * Turns paths and texts from the settings into names to open, preferring the UTF-8 name and
 * falling back to the stored bytes only when those alone exist.
 */
#include "platform/FileSystemNames.h"

#include "platform/ConsoleCharset.h"
#include "platform/FileSystem.h"

#include <sys/stat.h>

namespace platform {

namespace {

bool Exists(const std::string& path) {
    struct stat status {};
    // lstat doesn't follow a link, so a link whose target is gone still counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

} // namespace

// A value holds no line end, which Latin1ToUtf8 would also shorten.
std::string FileSystemText(std::string_view stored) { return Latin1ToUtf8(stored, true); }

std::string SettingPath(std::string_view stored, const std::string& folder) {
    const std::string native = NativePath(stored);
    // An empty path counts as relative, so with a folder given it becomes that folder plus "/".
    const bool relative = native.empty() || native.front() != '/';
    const std::string from = folder.empty() || !relative ? std::string() : folder + "/";
    std::string name = from + FileSystemText(native);
    std::string asStored = from + native;
    if (name != asStored && !Exists(name) && Exists(asStored)) return asStored;
    return name;
}

} // namespace platform
