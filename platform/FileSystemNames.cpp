#include "platform/FileSystemNames.h"

#include "platform/ConsoleCharset.h"
#include "platform/FileSystem.h"

#include <sys/stat.h>

namespace platform {

namespace {

bool Exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

} // namespace

// A value holds no line end, which Latin1ToUtf8 would also shorten.
std::string FileSystemText(std::string_view stored) { return Latin1ToUtf8(stored, true); }

std::string SettingPath(std::string_view stored) {
    std::string native = NativePath(stored);
    std::string name = FileSystemText(native);
    if (name != native && !Exists(name) && Exists(native)) return native;
    return name;
}

} // namespace platform
