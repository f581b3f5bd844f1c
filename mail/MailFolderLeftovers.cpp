#include "mail/MailFolderLeftovers.h"

#include "foundation/CLogFile.h"
#include "foundation/CStdFile.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/CMailDatabase.h"
#include "mail/MailDatabaseError.h"
#include "platform/FileSystem.h"
#include "platform/FolderSearch.h"
#include "platform/UniqueFd.h"
#include "server/MailStoreNames.h"

#include <fcntl.h>

#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

void MailFolderLeftovers::RecoverStore(const std::string& base) {
    if (base.empty()) return;
    std::error_code error;
    for (fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error))
        if (it->is_directory(error) && !it->is_symlink(error)) RecoverFolder(it->path().string());
}

void MailFolderLeftovers::RecoverFolder(const std::string& folder) {
    std::vector<platform::FolderEntry> leftovers;
    const std::string pattern = std::string("In_*.") + kMailWritingExtension;
    if (!platform::SearchFolder(folder, pattern, leftovers, false) || leftovers.empty()) return;
    const std::string indexPath = folder + "/Mail3.db";
    CMailDatabase index;
    const bool indexed = platform::FileExists(indexPath) && index.Open(indexPath);
    // An index that exists but can't be read now may name some of them: they
    // wait for the next start rather than be lost.
    if (!indexed && platform::FileExists(indexPath)) return;
    const platform::UniqueFd folderFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const platform::FolderEntry& leftover : leftovers) {
        if (leftover.isFolder) continue;
        const std::string final = CEmailBaseFunktion::WithExtension(leftover.name, "mai");
        bool named = false;
        try {
            named = indexed && index.HasFile(final) && NameCommitted(folderFd.get(), final);
        } catch (const MailDatabaseError& failure) {
            g_LogFile.AddLineText("Server.log", "Error sync Maildatabase: %s:", failure.what());
            return;
        }
        if (!named) CStdFile::DeleteFile(folder + "/" + leftover.name);
    }
    platform::SyncFolderOf(indexPath);
}

bool MailFolderLeftovers::NameCommitted(int folderFd, const std::string& fileName) {
    return folderFd != -1 &&
           platform::RenameNoReplaceAt(folderFd, CEmailBaseFunktion::WithExtension(fileName, kMailWritingExtension), fileName);
}
