#include "mail/MailIndexSync.h"

#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/MailFileBatch.h"
#include "mail/MailFileNumbers.h"
#include "mail/MailFileRemoval.h"
#include "mail/MailFolderLeftovers.h"
#include "platform/FileSystem.h"
#include "server/CServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

void LogSyncFailure(const std::string& text) {
    CServer::LogRepeatedFailure("CEmailBaseFunktion", CLogFile::TextLine("Error sync Maildatabase: %s:", text.c_str()));
}

bool Exists(int folderFd, const std::string& name) {
    return ::faccessat(folderFd, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

MailIndexSync::MailIndexSync(std::string folder, size_t sliceItems)
    : folder_(platform::NativePath(folder)), sliceItems_(std::max<size_t>(sliceItems, 1)) {}

bool MailIndexSync::RowFileGone(int folderFd, const std::string& fileName) {
    return !MailFolderLeftovers::NameCommitted(folderFd, fileName) && !MailFileRemoval::IsTaken(folderFd, fileName);
}

bool MailIndexSync::Advance() {
    CMailDatabase database;
    switch (phase_) {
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
        if (OpenIndex(database)) Write(database);
        break;
    case Phase::kDone:
        break;
    }
    ++progress_;
    return phase_ == Phase::kDone;
}

bool MailIndexSync::OpenIndex(CMailDatabase& database) {
    if (database.Open(folder_ + "/Mail3.db")) return true;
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
        database.ListMailsAfter(rows_.empty() ? 0 : rows_.back().uid, static_cast<int64_t>(sliceItems_), rows);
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
    if (rows.size() == sliceItems_) return;
    // A message delivered from now on gets its row before its name: the
    // writing slices find its row and leave its file alone.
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
    const bool ended = listing_->Next(sliceItems_, files, false);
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
    // A large batch is making its files under their final names: they are
    // its, not new mail, until its rows are in (MailFileBatch).
    if (BatchRunning()) newFiles_.clear();
    reader_ = std::make_unique<MailRowReader>(folder_, folderFd_.get());
    phase_ = Phase::kHeads;
}

void MailIndexSync::ReadHeads() {
    const Clock::time_point deadline = Clock::now() + kSliceTime;
    const size_t end = std::min(newFiles_.size(), nextFile_ + sliceItems_);
    while (nextFile_ < end) {
        // A file that can't be read now gets its row at a later sync.
        reader_->Read(newFiles_[nextFile_++], added_);
        if (Clock::now() >= deadline) break;
    }
    if (nextFile_ < newFiles_.size()) return;
    newFiles_.clear();
    reader_.reset();
    phase_ = Phase::kWrite;
}

bool MailIndexSync::BatchRunning() const { return Exists(folderFd_.get(), MailFileBatch::kMarker); }

void MailIndexSync::Write(CMailDatabase& database) {
    try {
        WriteSlice(database);
    } catch (const MailDatabaseError& error) {
        LogSyncFailure(error.what());
        // Whoever reads the index next reads what is committed, not half a slice.
        try {
            database.Rollback();
        } catch (const MailDatabaseError&) {
        }
        phase_ = Phase::kDone;
    }
}

void MailIndexSync::WriteSlice(CMailDatabase& database) {
    std::lock_guard<std::mutex> hold(CEmailBaseFunktion::MailStoreLock());
    database.BeginTransaction();
    if (!goneDone_) {
        // Few rows lose their files between two syncs: they go in one slice.
        for (const Row& row : rows_)
            if (!row.kept && !Exists(folderFd_.get(), row.fileName) && RowFileGone(folderFd_.get(), row.fileName))
                database.DeleteMail(row.uid);
        goneDone_ = true;
    }
    const bool batchRunning = BatchRunning();
    const size_t end = std::min(added_.size(), nextAdded_ + sliceItems_);
    std::vector<NewMailRow> slice;
    for (; nextAdded_ < end; ++nextAdded_) {
        NewMailRow& row = added_[nextAdded_];
        // Another sync may have taken the file in, or a session removed it.
        if (!batchRunning && Exists(folderFd_.get(), row.fileName) && !database.HasFile(row.fileName))
            slice.push_back(std::move(row));
    }
    if (!slice.empty())
        database.AddMails(slice, [](const NewMailRow&, const std::string& message) {
            CServer::LogRepeatedFailure("CEmailBaseFunktion",
                                        CLogFile::TextLine("Error adding into Maildatabase (2): %s:", message.c_str()));
        });
    database.Commit();
    if (nextAdded_ >= added_.size()) phase_ = Phase::kDone;
}
