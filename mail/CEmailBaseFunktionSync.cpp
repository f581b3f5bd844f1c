// Keeps a mailbox's index in line with the "In_*.mai" files of its folder.
#include "mail/CEmailBaseFunktion.h"

#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "mail/CMailDatabase.h"
#include "mail/MailBatchNames.h"
#include "mail/MailFileNumbers.h"
#include "mail/MailFolderStamps.h"
#include "mail/MailIndexSync.h"
#include "mail/MailRowReader.h"
#include "platform/FileSystem.h"
#include "platform/FolderSearch.h"
#include "platform/UniqueFd.h"
#include "server/CServer.h"

#include <fcntl.h>

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Sessions list the mailbox after this sync: no new message may take the
// name of a file or row they may hold, though the file be deleted later.
void NoteNumbersInUse(const std::string& folder, const std::vector<platform::FolderEntry>& files,
                      const std::vector<MailListEntry>& rows) {
    MailFileNumbers& numbers = MailFileNumbers::Of(folder, "In_");
    for (const platform::FolderEntry& file : files) numbers.NoteInUse(MailFileNumbers::NumberOf(file.name, "In_"));
    for (const MailListEntry& row : rows) numbers.NoteInUse(MailFileNumbers::NumberOf(row.FileName, "In_"));
}

// What a listing of the folder finds to change in its index: rows for new
// files, the UIDs of rows whose file is gone; `complete` is false when a
// new file could not be read now (it gets its row at a later run).
struct FolderChanges {
    std::vector<NewMailRow> added;
    std::vector<int64_t> gone;
    bool complete = true;
};

// Nothing when the folder can't be read: that says nothing about its messages.
std::optional<FolderChanges> ListChanges(const std::string& folder, CMailDatabase& database) {
    std::vector<platform::FolderEntry> files;
    const platform::UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd || !platform::SearchFolder(folder, "In_*.mai", files, false)) {
        CServer::LogRepeatedFailure(
            "CEmailBaseFunktion",
            CLogFile::TextLine("Error sync Maildatabase: %s:", ("Folder not readable; " + folder).c_str()));
        return std::nullopt;
    }
    FolderChanges changes;
    // A running batch's files are its, not new mail, until its rows are in
    // (MailBatchNames). Looked at before the rows are read: a batch lets go
    // of a name only once its row is committed.
    const std::unordered_set<std::string> held = MailBatchNames::HeldIn(folderFd.get());
    std::vector<MailListEntry> rows;
    database.ListMails(rows);
    NoteNumbersInUse(folder, files, rows);
    std::unordered_map<std::string, size_t> rowOf;
    for (size_t i = 0; i < rows.size(); ++i) rowOf.emplace(StrToLower(rows[i].FileName), i);
    std::vector<bool> kept(rows.size(), false);

    MailRowReader reader(folder, folderFd.get());
    changes.added.reserve(files.size() > rows.size() ? files.size() - rows.size() : 0);
    for (platform::FolderEntry& file : files) {
        if (file.isFolder) continue;
        const std::string name = StrToLower(file.name);
        auto row = rowOf.find(name);
        if (row != rowOf.end()) {
            kept[row->second] = true;
            rowOf.erase(row);
            continue;
        }
        changes.complete = !held.count(name) && reader.Read(file, changes.added) && changes.complete;
    }
    for (size_t i = 0; i < rows.size(); ++i)
        if (!kept[i] && MailIndexSync::RowFileGone(folderFd.get(), rows[i].FileName)) changes.gone.push_back(rows[i].ImapUid);
    return changes;
}

} // namespace

void CEmailBaseFunktion::SyncMailDatabase(const std::string& folderPath, CMailDatabase& database,
                                          std::vector<int64_t>* takenRecent) {
    if (takenRecent) takenRecent->clear();
    const std::string folder = platform::NativePath(folderPath);
    std::lock_guard<std::mutex> hold(MailStoreLock());
    // Taken before the listing, so a change during the sync shows next time.
    // Every commit of the index changes its file and, through the rollback
    // journal made and removed beside it, the folder: a stamp that stands
    // means no row came or went (an index in WAL mode would not show so).
    const std::optional<MailFolderStamp> stamp = MailFolderStamps::Of(folder, database.GetPath());
    const bool unchanged = MailFolderStamps::InLine(folder, stamp);
    try {
        std::optional<FolderChanges> changes = unchanged ? std::nullopt : ListChanges(folder, database);
        if (!changes && (!takenRecent || (unchanged && MailFolderStamps::NoRecent(folder)))) return;
        // One transaction, so one synced commit, for the new rows and the
        // \Recent a selecting session takes: a crash keeps both or neither.
        database.BeginTransaction();
        bool complete = changes.has_value();
        if (changes)
            for (int64_t uid : changes->gone) database.DeleteMail(uid);
        std::vector<int64_t> taken;
        if (takenRecent) taken = database.TakeRecent();
        if (changes) {
            complete = changes->complete;
            // A selecting session takes the new rows' \Recent at once: they go
            // in without it instead of being written a second time to clear it.
            if (takenRecent)
                for (NewMailRow& row : changes->added) row.flags &= ~ImapMessageEntry::kRecentFlag;
            // The new rows go in together: one UID look-up and one UidNext for all.
            const std::vector<int64_t> added =
                database.AddMails(changes->added, [&complete](const NewMailRow&, const std::string& message) {
                    CServer::LogRepeatedFailure(
                        "CEmailBaseFunktion",
                        CLogFile::TextLine("Error adding into Maildatabase (2): %s:", message.c_str()));
                    complete = false;
                });
            // Above every UID in the index before: `taken` stays in order.
            if (takenRecent) taken.insert(taken.end(), added.begin(), added.end());
        }
        if (!database.Commit()) return;
        if (complete && stamp) MailFolderStamps::Record(folder, *stamp);
        // Nothing was written: the stamp still stands, now with none to take.
        if (unchanged && taken.empty()) MailFolderStamps::NoteNoRecent(folder);
        if (takenRecent) *takenRecent = std::move(taken);
    } catch (const MailDatabaseError& error) {
        CServer::LogRepeatedFailure("CEmailBaseFunktion",
                                    CLogFile::TextLine("Error sync Maildatabase: %s:", error.what()));
        // Whoever reads the index next reads what is committed, not half a sync.
        try {
            database.Rollback();
        } catch (const MailDatabaseError&) {
        }
    }
}
