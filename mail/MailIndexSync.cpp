#include "mail/MailIndexSync.h"

#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/MailBatchNames.h"
#include "mail/MailFileNumbers.h"
#include "mail/MailFileRemoval.h"
#include "platform/FileSystem.h"
#include "server/CServer.h"
#include "server/SliceBudget.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace {

void LogSyncFailure(const std::string& text) {
    CServer::LogRepeatedFailure("CEmailBaseFunktion", CLogFile::TextLine("Error sync Maildatabase: %s:", text.c_str()));
}

bool Exists(int folderFd, const std::string& name) {
    return ::faccessat(folderFd, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

MailIndexSync::MailIndexSync(std::string folder, size_t sliceItems, bool takeRecent)
    : folder_(platform::NativePath(folder)), sliceItems_(std::max<size_t>(sliceItems, 1)), takeRecent_(takeRecent) {}

bool MailIndexSync::RowFileGone(int folderFd, const std::string& fileName) {
    return !MailFileRemoval::IsTaken(folderFd, fileName);
}

bool MailIndexSync::Advance() {
    CMailDatabase database;
    const bool writeStep = phase_ == Phase::kWrite;
    switch (phase_) {
    case Phase::kStamp:
        TakeStamp();
        // The stamp costs a stat: the first rows are read in the same slice.
        if (phase_ == Phase::kRows) FirstRows(database);
        break;
    case Phase::kRows:
        if (OpenIndex(database)) ReadRows(database);
        break;
    case Phase::kFiles:
        ListFiles();
        break;
    case Phase::kHeads:
        ReadHeads();
        break;
    case Phase::kWrite:
    case Phase::kDone:
        break;
    }
    // Many new rows are written in a step of their own; a slice of them at
    // most (the \Recent of a folder in line, the few files a poll finds)
    // in the slice that found them.
    const bool few = inLine_ || added_.size() <= sliceItems_;
    // A new index is made in the write's commit, with its rows.
    if (phase_ == Phase::kWrite && (writeStep || few) && (database.IsOpen() || OpenIndex(database, true)))
        Write(database);
    ++progress_;
    return phase_ == Phase::kDone;
}

void MailIndexSync::TakeStamp() {
    std::lock_guard<std::mutex> hold(CEmailBaseFunktion::MailStoreLock());
    // Taken before the listing, so a change during the sync shows next time.
    stamp_ = MailFolderStamps::Of(folder_, folder_ + "/Mail3.db");
    inLine_ = MailFolderStamps::InLine(folder_, stamp_);
    if (!inLine_) {
        phase_ = Phase::kRows;
        return;
    }
    // Nothing came or went since the last complete sync.
    phase_ = takeRecent_ && !MailFolderStamps::NoRecent(folder_) ? Phase::kWrite : Phase::kDone;
}

void MailIndexSync::FirstRows(CMailDatabase& database) {
    // A folder without an index has no rows: the write makes it.
    if (::access((folder_ + "/Mail3.db").c_str(), F_OK) != 0 && errno == ENOENT) {
        StartListing();
        return;
    }
    if (OpenIndex(database)) ReadRows(database);
}

bool MailIndexSync::OpenIndex(CMailDatabase& database, bool holdCreation) {
    if (database.Open(folder_ + "/Mail3.db", holdCreation)) return true;
    LogSyncFailure("Index not opened; " + folder_);
    phase_ = Phase::kDone;
    return false;
}

void MailIndexSync::NoteNumbers(const std::vector<std::string>& names) const {
    // Sessions list the mailbox after this sync: no new message may take
    // the name of a file or row they may hold, though the file be deleted.
    std::lock_guard<std::mutex> hold(CEmailBaseFunktion::MailStoreLock());
    MailFileNumbers& numbers = MailFileNumbers::Of(folder_, "In_");
    for (const std::string& name : names) numbers.NoteInUse(MailFileNumbers::NumberOf(name, "In_"));
}

void MailIndexSync::ReadRows(CMailDatabase& database) {
    std::vector<MailListEntry> rows;
    try {
        if (rows_.empty()) uidValidity_ = database.GetUidValidity();
        database.ListMailsAfter(rows_.empty() ? 0 : rows_.back().uid, static_cast<int64_t>(SliceNames()), rows);
    } catch (const MailDatabaseError& error) {
        LogSyncFailure(error.what());
        phase_ = Phase::kDone;
        return;
    }
    std::vector<std::string> names;
    for (MailListEntry& row : rows) {
        rowOf_.emplace(StrToLower(row.FileName), rows_.size());
        names.push_back(row.FileName);
        rows_.push_back(Row{std::move(row.FileName), row.ImapUid});
    }
    NoteNumbers(names);
    if (rows.size() == SliceNames()) return;
    StartListing();
}

void MailIndexSync::StartListing() {
    // A message stored from now on is held by its batch until its row is
    // in: the writing step finds the one or the other and leaves it alone.
    removalsAtListing_ = MailFileRemoval::Removals();
    folderFd_.reset(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    listing_ = std::make_unique<platform::FolderReader>(folder_, "In_*.mai");
    if (!folderFd_ || !listing_->IsOpen()) {
        // That says nothing about its messages.
        LogSyncFailure("Folder not readable; " + folder_);
        phase_ = Phase::kDone;
        return;
    }
    phase_ = Phase::kFiles;
}

void MailIndexSync::ListFiles() {
    std::vector<platform::FolderEntry> files;
    const bool ended = listing_->Next(SliceNames(), files, false);
    std::vector<std::string> names;
    for (platform::FolderEntry& file : files) {
        if (file.isFolder) continue;
        names.push_back(file.name);
        auto row = rowOf_.find(StrToLower(file.name));
        if (row != rowOf_.end()) {
            rows_[row->second].kept = true;
            rowOf_.erase(row);
            continue;
        }
        newFiles_.push_back(std::move(file));
    }
    NoteNumbers(names);
    if (!ended) return;
    listing_.reset();
    reader_ = std::make_unique<MailRowReader>(folder_, folderFd_.get());
    phase_ = newFiles_.empty() ? Phase::kWrite : Phase::kHeads;
}

void MailIndexSync::ReadHeads() {
    SliceBudget budget(sliceItems_, SliceBudget::Work::kFileSystem);
    while (nextFile_ < newFiles_.size()) {
        // A file that can't be read now gets its row at a later sync.
        complete_ = reader_->Read(newFiles_[nextFile_++], added_) && complete_;
        if (!budget.Spend()) break;
    }
    if (nextFile_ < newFiles_.size()) return;
    newFiles_.clear();
    reader_.reset();
    phase_ = Phase::kWrite;
}

void MailIndexSync::Write(CMailDatabase& database) {
    try {
        WriteAll(database);
    } catch (const MailDatabaseError& error) {
        LogSyncFailure(error.what());
        // Whoever reads the index next reads what is committed, not half a sync.
        try {
            database.Rollback();
        } catch (const MailDatabaseError&) {
        }
        takenRecent_.clear();
    }
    phase_ = Phase::kDone;
}

void MailIndexSync::WriteAll(CMailDatabase& database) {
    std::lock_guard<std::mutex> hold(CEmailBaseFunktion::MailStoreLock());
    // Before the rows are read: a batch lets go of a name only once its row
    // is committed, so each file is found held here or rowed below.
    LeaveHeldNames();
    database.BeginTransaction();
    // An index made anew since its rows were read: their UIDs name other
    // rows now, and a later sync takes their files' changes in.
    const bool sameIndex = uidValidity_ == 0 || database.GetUidValidity() == uidValidity_;
    complete_ = complete_ && sameIndex;
    // Few rows lose their files between two syncs.
    for (const Row& row : rows_)
        if (sameIndex && !row.kept && !Exists(folderFd_.get(), row.fileName) &&
            RowFileGone(folderFd_.get(), row.fileName))
            database.DeleteMail(row.uid);
    std::vector<NewMailRow> rows = StillNew(database, sameIndex && !rows_.empty() ? rows_.back().uid : 0);
    std::vector<int64_t> taken;
    if (takeRecent_) {
        taken = database.TakeRecent();
        // The selecting session takes the new rows' \Recent at once: they go
        // in without it instead of being written a second time to clear it.
        for (NewMailRow& row : rows) row.flags &= ~ImapMessageEntry::kRecentFlag;
    }
    // The new rows go in together: one UID look-up and one UidNext for all.
    const std::vector<int64_t> added = database.AddMails(rows, [this](const NewMailRow&, const std::string& message) {
        CServer::LogRepeatedFailure("CEmailBaseFunktion",
                                    CLogFile::TextLine("Error adding into Maildatabase (2): %s:", message.c_str()));
        complete_ = false;
    });
    if (!database.Commit()) return;
    if (complete_ && stamp_) MailFolderStamps::Record(folder_, *stamp_);
    if (!takeRecent_) return;
    // Nothing was written: the stamp still stands, now with none to take.
    if (inLine_ && taken.empty()) MailFolderStamps::NoteNoRecent(folder_);
    // Above every UID in the index before: the list stays in order.
    taken.insert(taken.end(), added.begin(), added.end());
    takenRecent_ = std::move(taken);
}

void MailIndexSync::LeaveHeldNames() {
    const std::unordered_set<std::string> held = MailBatchNames::HeldIn(folderFd_.get());
    if (held.empty()) return;
    const size_t before = added_.size();
    added_.erase(std::remove_if(added_.begin(), added_.end(),
                                [&held](const NewMailRow& row) { return held.count(StrToLower(row.fileName)) != 0; }),
                 added_.end());
    // Their rows come with their batch's commit, which changes the index.
    if (added_.size() != before) complete_ = false;
}

std::vector<NewMailRow> MailIndexSync::StillNew(CMailDatabase& database, int64_t readUpTo) {
    std::vector<NewMailRow> rows;
    if (added_.empty()) return rows;
    // Another sync may have taken a file in since the rows were read: its
    // row came under a higher UID. One look at those costs far less than
    // one per new file.
    std::vector<MailListEntry> newer;
    database.ListMailsAfter(readUpTo, -1, newer);
    std::unordered_set<std::string> taken;
    for (const MailListEntry& row : newer) taken.insert(StrToLower(row.FileName));
    rows.reserve(added_.size());
    // A file listed is looked for again only when this process took files
    // out of their names since (a removal, a batch given up).
    const bool lookAgain = MailFileRemoval::Removals() != removalsAtListing_;
    for (NewMailRow& row : added_)
        if (!taken.count(StrToLower(row.fileName)) && (!lookAgain || Exists(folderFd_.get(), row.fileName)))
            rows.push_back(std::move(row));
    added_.clear();
    return rows;
}
