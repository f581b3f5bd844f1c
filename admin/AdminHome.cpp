/*
 * Keeps the one base folder behind the library's paths, looked up on first use and guarded by a
 * mutex; AdminPath asks for it on each call, so a later SetAdminHome takes effect at once.
 */
#include "admin/AdminHome.h"

#include "platform/FileSystem.h"
#include "platform/FileSystemNames.h"

#include <mutex>
#include <sys/stat.h>

namespace {

std::mutex g_HomeLock;
std::string g_Home;

} // namespace

CConfig g_AdminConfig;

std::string AdminHome() {
    std::lock_guard<std::mutex> hold(g_HomeLock);
    // Empty means not yet known, so setting an empty folder brings this lookup back.
    if (g_Home.empty()) g_Home = platform::ProgramFolder();
    return g_Home;
}

void SetAdminHome(const std::string& folder) {
    std::lock_guard<std::mutex> hold(g_HomeLock);
    g_Home = folder;
}

std::string AdminPath(const std::string& path) { return platform::SettingPath(path, AdminHome()); }

bool AdminFolderExists(const std::string& path) {
    struct stat st{};
    return stat(AdminPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

