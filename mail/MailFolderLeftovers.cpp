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

#include <algorithm>
#include <map>
#include <unordered_set>

namespace {

void LogDeleted(const std::string& what, const char* why) {
    g_LogFile.AddLineText("Server.log", ("Maildateien beim Start gel\xF6scht (" + std::string(why) + "): %s").c_str(),
                          what.c_str());
}

// The names deleted for one reason, in one line however many they are (a
// COPY cut by a crash leaves thousands, and the log's size is bounded):
// each run of consecutive numbers of one extension as "first bis last".
std::string Runs(const std::string& folder, std::vector<std::string> names) {
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::string extensionA = a.substr(a.find('.')), extensionB = b.substr(b.find('.'));
        return extensionA != extensionB ? extensionA < extensionB
                                        : MailFileNumbers::NumberOf(a, "In_") < MailFileNumbers::NumberOf(b, "In_");
    });
    std::string text;
    for (size_t first = 0; first < names.size();) {
        size_t last = first;
        while (last + 1 < names.size() &&
               names[last + 1].substr(names[last + 1].find('.')) == names[first].substr(names[first].find('.')) &&
               MailFileNumbers::NumberOf(names[last + 1], "In_") == MailFileNumbers::NumberOf(names[last], "In_") + 1)
            ++last;
        text += (text.empty() ? "" : ", ") + folder + "/" + names[first];
        if (last > first) text += " bis " + names[last];
        first = last + 1;
    }
    return text;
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

    // Names every file deleted, in a line per reason.
    ~FolderRecovery() {
        for (const auto& [why, names] : deleted_) LogDeleted(Runs(folder_, names), why);
    }

    FolderRecovery(const FolderRecovery&) = delete;
    FolderRecovery& operator=(const FolderRecovery&) = delete;

private:
    void Delete(const std::string& name, const char* why) {
        if (::unlinkat(folderFd_, name.c_str(), 0) == 0) deleted_[why].push_back(name);
    }

    // The bytes of a message whose row names another program's file take
    // the next free number: the row's name stays with that file, and the
    // next sync takes this one in as a message of its own.
    void KeepElsewhere(const std::string& name) {
        const std::string writing = CEmailBaseFunktion::WithExtension(name, kMailWritingExtension);
        if (name != writing && !platform::RenameNoReplaceAt(folderFd_, name, writing)) return;
        std::string path = folder_ + "/" + writing;
        if (CEmailBaseFunktion::RenumberWritingFile(path, "mai") && CEmailBaseFunktion::NameMailFile(path, "mai"))
            g_LogFile.AddLineText("Server.log", "Maildatei beim Start unter neuem Namen behalten: %s",
                                  (folder_ + "/" + name + " -> " + path).c_str());
    }

    const std::string& folder_;
    int folderFd_;
    std::unordered_set<std::string> named_;
    std::map<const char*, std::vector<std::string>> deleted_;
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
