#include "mail/MailFolderLeftovers.h"

#include "foundation/CLogFile.h"
#include "foundation/CStdFile.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/CMailDatabase.h"
#include "mail/MailDatabaseError.h"
#include "mail/MailFileBatch.h"
#include "mail/MailFileRemoval.h"
#include "mail/MailListEntry.h"
#include "platform/FileSystem.h"
#include "platform/FolderSearch.h"
#include "platform/UniqueFd.h"
#include "server/MailStoreNames.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;

void MailFolderLeftovers::RecoverStore(const std::string& base) {
    if (base.empty()) return;
    std::error_code error;
    for (fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error))
        if (it->is_directory(error) && !it->is_symlink(error)) RecoverFolder(it->path().string());
}

namespace {

bool NotBefore(const statx_timestamp& time, const statx_timestamp& start) {
    return time.tv_sec != start.tv_sec ? time.tv_sec > start.tv_sec : time.tv_nsec >= start.tv_nsec;
}

// The names the index's rows hold.
std::unordered_set<std::string> RowNames(CMailDatabase& index) {
    std::vector<MailListEntry> rows;
    index.ListMails(rows);
    std::unordered_set<std::string> names;
    for (MailListEntry& row : rows) names.insert(std::move(row.FileName));
    return names;
}

} // namespace

void MailFolderLeftovers::RecoverFolder(const std::string& folder) {
    std::vector<platform::FolderEntry> pending;
    const platform::UniqueFd folderFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct statx marker{};
    const bool marked = folderFd && ::statx(folderFd.get(), MailFileBatch::kMarker, AT_SYMLINK_NOFOLLOW,
                                            STATX_MTIME, &marker) == 0;
    // A file being written and one being removed follow one rule: the row
    // decides, whether it was committed or not.
    for (const char* extension : {kMailWritingExtension, MailFileRemoval::kExtension})
        if (!platform::SearchFolder(folder, std::string("In_*.") + extension, pending, false)) return;
    if (pending.empty() && !marked) return;
    const std::string indexPath = folder + "/Mail3.db";
    const bool hasIndex = platform::FileExists(indexPath);
    CMailDatabase index;
    // An index that exists but can't be read now may name some of them: they
    // wait for the next start rather than be lost.
    if (hasIndex && !index.Open(indexPath)) return;
    std::unordered_set<std::string> named;
    try {
        if (hasIndex) named = RowNames(index);
    } catch (const MailDatabaseError& failure) {
        g_LogFile.AddLineText("Server.log", "Error sync Maildatabase: %s:", failure.what());
        return;
    }
    for (const platform::FolderEntry& file : pending) {
        const std::string final = CEmailBaseFunktion::WithExtension(file.name, "mai");
        if (!file.isFolder && !(named.count(final) && platform::RenameNoReplaceAt(folderFd.get(), file.name, final)))
            CStdFile::DeleteFile(folder + "/" + file.name);
    }
    if (marked) {
        // The marked batch's files: named since the marker was made, and no row names them.
        std::vector<platform::FolderEntry> files;
        if (!platform::SearchFolder(folder, "In_*.mai", files, false)) return;
        for (const platform::FolderEntry& file : files) {
            struct statx status{};
            if (!file.isFolder && !named.count(file.name) &&
                ::statx(folderFd.get(), file.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME, &status) == 0 &&
                NotBefore(status.stx_ctime, marker.stx_mtime))
                CStdFile::DeleteFile(folder + "/" + file.name);
        }
        ::unlinkat(folderFd.get(), MailFileBatch::kMarker, 0);
    }
    platform::SyncFolderOf(indexPath);
}

bool MailFolderLeftovers::NameCommitted(int folderFd, const std::string& fileName) {
    return folderFd != -1 &&
           platform::RenameNoReplaceAt(folderFd, CEmailBaseFunktion::WithExtension(fileName, kMailWritingExtension), fileName);
}
