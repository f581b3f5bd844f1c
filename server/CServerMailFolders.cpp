// The server's housekeeping of the mail folders, run by its scheduler.
#include "foundation/CStdFile.h"
#include "foundation/StringHelpers.h"
#include "platform/Clocks.h"
#include "platform/FileSystem.h"
#include "server/CServer.h"
#include "server/MailStoreNames.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// A lock exactly this old still counts as fresh, since the test below keeps ages up to and
// including this limit.
constexpr int64_t kStaleLockSeconds = 900;

// The size test must come first: for a shorter name the subtraction would wrap around and substr
// would throw.
bool HasExtensionNoCase(const std::string& name, const char* extension) {
    size_t length = std::char_traits<char>::length(extension);
    return name.size() >= length && StrCompareNoCase(name.substr(name.size() - length), extension) == 0;
}

} // namespace

// Sorts the directory's files by name and appends to `numbers` without clearing it, in whatever
// order the listing gives.
void CServer::RecoverMailSpool(std::vector<int>& numbers) {
    std::string base = MailBaseDirPath();
    if (base.empty()) return;
    const std::string writing = std::string(".") + kMailWritingExtension;
    std::vector<fs::path> interrupted, unfinished;
    std::error_code ec;
    // With the error code passed, a directory that can't be opened yields an empty loop instead of
    // an exception.
    for (const fs::directory_entry& entry : fs::directory_iterator(base, ec)) {
        std::string name = entry.path().filename().string();
        if (!entry.is_regular_file(ec)) continue;
        bool messageName = StrCompareNoCase(name, "In_") == 0 || StrCompareNoCase(name, "Out_") == 0;
        if (messageName && HasExtensionNoCase(name, writing.c_str()))
            unfinished.push_back(entry.path());
        else if (!HasExtensionNoCase(name, ".inp"))
            continue;
        else if (StrCompareNoCase(name, "In_") == 0)
            numbers.push_back(std::atoi(name.c_str() + 3));
        else
            interrupted.push_back(entry.path());
    }
    // Changed after the listing, so the listing never sees its own changes.
    for (const fs::path& path : interrupted) CStdFile::RenameFile(path.string(), "mai");
    // A crash cut these writes short: their mail was never acknowledged.
    for (const fs::path& path : unfinished) CStdFile::DeleteFile(path.string());
}

// With `oldOnly` zero every lock found goes, whatever its age; otherwise only those past the
// limit.
void CServer::RemoveStaleLocks(uint8_t oldOnly) {
    std::string base = MailBaseDirPath();
    if (base.empty()) return;
    int64_t now = platform::WallSeconds();
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(base, ec)) {
        if (!entry.is_directory(ec) || StrCompareNoCase(entry.path().filename().string(), "User") != 0) continue;
        std::string lock = (entry.path() / "lock").string();
        std::optional<int64_t> changed = platform::ModificationTime(lock);
        if (!changed) continue;
        // The distance counts in both directions, so a lock stamped 1000 seconds ahead, say after
        // the clock was set back, is removed too.
        if (oldOnly && std::llabs(now - *changed) <= kStaleLockSeconds) continue;
        CStdFile::DeleteFile(lock);
    }
}
