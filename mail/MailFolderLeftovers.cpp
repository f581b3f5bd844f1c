#include "mail/MailFolderLeftovers.h"

#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/CMailDatabase.h"
#include "mail/MailDatabaseError.h"
#include "mail/MailFileBatch.h"
#include "mail/MailFileNumbers.h"
#include "mail/MailFileRemoval.h"
#include "mail/MailListEntry.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "server/MailStoreNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

namespace {

void LogDeleted(const std::string& path, const char* why) {
    g_LogFile.AddLineText("Server.log", ("Maildatei beim Start gel\xF6scht (" + std::string(why) + "): %s").c_str(),
                          path.c_str());
}

// The names the index's rows hold, lower case.
std::unordered_set<std::string> RowNames(CMailDatabase& index) {
    std::vector<MailListEntry> rows;
    index.ListMails(rows);
    std::unordered_set<std::string> names;
    for (MailListEntry& row : rows) names.insert(StrToLower(row.FileName));
    return names;
}

// One folder's leftovers, its rows read.
class FolderRecovery {
public:
    FolderRecovery(const std::string& folder, int folderFd, std::unordered_set<std::string> named)
        : folder_(folder), folderFd_(folderFd), named_(std::move(named)) {}

    // A file under the writing extension.
    void Writing(const std::string& name) {
        const std::string final = CEmailBaseFunktion::WithExtension(name, "mai");
        const bool rowed = named_.count(StrToLower(final)) != 0;
        struct stat file {}, finalFile {};
        if (::fstatat(folderFd_, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (::fstatat(folderFd_, final.c_str(), &finalFile, AT_SYMLINK_NOFOLLOW) != 0) {
            // A row committed before its file was named (an earlier version's way).
            if (!(rowed && platform::RenameNoReplaceAt(folderFd_, name, final))) Delete(name, "ohne Indexeintrag");
            return;
        }
        if (file.st_dev == finalFile.st_dev && file.st_ino == finalFile.st_ino) {
            // The batch made the final name: its row decides.
            if (!rowed) Delete(final, "ohne Indexeintrag");
            ::unlinkat(folderFd_, name.c_str(), 0);
            return;
        }
        // Another program's file holds the final name.
        if (rowed)
            KeepElsewhere(name);
        else
            Delete(name, "ohne Indexeintrag");
    }

    // A file under the expunging extension.
    void Removed(const std::string& name) {
        const std::string final = CEmailBaseFunktion::WithExtension(name, "mai");
        if (!named_.count(StrToLower(final))) {
            Delete(name, "entfernt");
            return;
        }
        if (platform::RenameNoReplaceAt(folderFd_, name, final)) return;
        if (::faccessat(folderFd_, final.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) KeepElsewhere(name);
    }

private:
    void Delete(const std::string& name, const char* why) {
        if (::unlinkat(folderFd_, name.c_str(), 0) == 0) LogDeleted(folder_ + "/" + name, why);
    }

    // The bytes of a message whose row names another program's file take
    // the next free number: the row's name stays with that file, and the
    // next sync takes this one in as a message of its own.
    void KeepElsewhere(const std::string& name) {
        std::string path = folder_ + "/" + CEmailBaseFunktion::WithExtension(name, kMailWritingExtension);
        if (name != path.substr(path.rfind('/') + 1) && !platform::RenameNoReplaceAt(folderFd_, name, path.substr(path.rfind('/') + 1)))
            return;
        if (CEmailBaseFunktion::RenumberWritingFile(path, "mai") && CEmailBaseFunktion::NameMailFile(path, "mai"))
            g_LogFile.AddLineText("Server.log", "Maildatei beim Start unter neuem Namen behalten: %s",
                                  (folder_ + "/" + name + " -> " + path).c_str());
    }

    const std::string& folder_;
    int folderFd_;
    std::unordered_set<std::string> named_;
};

bool HasExtension(const std::string& name, const char* extension) {
    const std::string suffix = std::string(".") + extension;
    return name.size() > suffix.size() && StrToLower(name.substr(name.size() - suffix.size())) == suffix;
}

} // namespace

void MailFolderLeftovers::RecoverStore(const std::string& base) {
    if (base.empty()) return;
    std::vector<std::string> folders{base};
    std::vector<platform::FolderEntry> entries;
    for (bool isBase = true; !folders.empty(); isBase = false) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        entries.clear();
        if (!platform::SearchFolder(folder, "*", entries, false)) continue;
        // Symbolic links are no folders here: the store never leaves itself.
        for (const platform::FolderEntry& entry : entries)
            if (entry.isFolder) folders.push_back(folder + "/" + entry.name);
        if (!isBase) RecoverEntries(folder, entries);
    }
}

void MailFolderLeftovers::RecoverFolder(const std::string& folder) {
    std::vector<platform::FolderEntry> entries;
    if (platform::SearchFolder(folder, "*", entries, false)) RecoverEntries(folder, entries);
}

void MailFolderLeftovers::RecoverEntries(const std::string& folder, const std::vector<platform::FolderEntry>& entries) {
    std::vector<std::string> writing, removed;
    bool marked = false;
    for (const platform::FolderEntry& entry : entries) {
        if (entry.isFolder || MailFileNumbers::NumberOf(entry.name, "In_") == 0) {
            marked = marked || (!entry.isFolder && entry.name == MailFileBatch::kMarker);
            continue;
        }
        if (HasExtension(entry.name, kMailWritingExtension))
            writing.push_back(entry.name);
        else if (HasExtension(entry.name, MailFileRemoval::kExtension))
            removed.push_back(entry.name);
    }
    if (writing.empty() && removed.empty() && !marked) return;
    const platform::UniqueFd folderFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd) return;
    // An earlier version's marker: which files its batch made it can't
    // tell, so all of them stay.
    if (marked && ::unlinkat(folderFd.get(), MailFileBatch::kMarker, 0) == 0)
        LogDeleted(folder + "/" + MailFileBatch::kMarker, "alte Markierung");
    if (writing.empty() && removed.empty()) return;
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
    index.Close();
    FolderRecovery recovery(folder, folderFd.get(), std::move(named));
    for (const std::string& name : writing) recovery.Writing(name);
    for (const std::string& name : removed) recovery.Removed(name);
    platform::SyncFolderOf(indexPath);
}
