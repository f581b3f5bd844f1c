#pragma once
// A sync of one mailbox folder's index with its "In_*.mai" files, as
// CEmailBaseFunktion::SyncMailDatabase makes it, run a slice at a time by a
// session that gives its worker back between slices (a POP3 login; SELECT,
// EXAMINE, NOOP, CHECK and COPY's target in IMAP): the rows are read, the folder listed
// and the new files' heads read a few hundred or thousand at a time, with
// no write. Then one step writes every change in ONE transaction, so one
// synced commit (a slice of new rows at most goes in the slice that found
// them): under the mail store's lock it looks again whether a new
// file still lacks its row and is no running batch's (MailBatchNames),
// whether it is still there when this process removed files meanwhile, and
// whether a row's file is still missing (another session may sync, deliver
// or remove between slices), and changes only those. A SELECT's sync takes \Recent in that same transaction: a crash
// keeps the new rows and the session's \Recent together or neither. A
// folder whose stamp stands since its last complete sync (MailFolderStamps)
// is not looked at again.
#include "mail/CMailDatabase.h"
#include "mail/MailFolderStamps.h"
#include "mail/MailRowReader.h"
#include "platform/FolderReader.h"
#include "platform/UniqueFd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class MailIndexSync {
public:
    static constexpr size_t kSliceItems = 256;
    // Rows read and names listed cost a few hundredth of a head read.
    static constexpr size_t kNamesPerHead = 8;

    // `folder`: the mailbox folder; `sliceItems`: the most heads one slice
    // reads, kNamesPerHead times that the rows or names (tests give fewer).
    // `takeRecent`: a selecting session's sync, which takes \Recent off
    // every row in its write (TakenRecent).
    explicit MailIndexSync(std::string folder, size_t sliceItems = kSliceItems, bool takeRecent = false);

    // Runs the next slice; true once the sync is done. The folder's index
    // "Mail3.db" is open only during a slice that reads or writes rows:
    // an open index holds off every other session's open of it, so it is
    // never kept between slices. Failures are logged, never thrown; an
    // index that can't be opened ends the sync.
    bool Advance();
    // Grows with every slice.
    size_t Progress() const { return progress_; }
    // Once done, for a sync that takes \Recent: the UIDs it took it from,
    // in order; empty when its commit failed.
    const std::vector<int64_t>& TakenRecent() const { return takenRecent_; }

    // Whether the row of `fileName`, whose file a listing of the folder
    // open as `folderFd` did not find, is gone: not while a removal under
    // way holds it.
    static bool RowFileGone(int folderFd, const std::string& fileName);

private:
    enum class Phase { kStamp, kRows, kFiles, kHeads, kWrite, kDone };
    struct Row {
        std::string fileName;
        int64_t uid = 0;
        bool kept = false;
    };

    void TakeStamp();
    void FirstRows(CMailDatabase& database);
    void StartListing();
    size_t SliceNames() const { return sliceItems_ * kNamesPerHead; }
    bool OpenIndex(CMailDatabase& database, bool holdCreation = false);
    void ReadRows(CMailDatabase& database);
    void ListFiles();
    void ReadHeads();
    void Write(CMailDatabase& database);
    // Under the mail store's lock: the rows whose files are still missing
    // go, the new rows that still lack one come in, \Recent is taken.
    void WriteAll(CMailDatabase& database);
    // The new rows whose files are still there and still lack a row; the
    // rows read reach up to UID `readUpTo`.
    std::vector<NewMailRow> StillNew(CMailDatabase& database, int64_t readUpTo);
    // Drops the new files that a running batch holds (MailBatchNames).
    void LeaveHeldNames();
    void NoteNumbers(const std::vector<std::string>& names) const;

    std::string folder_;
    size_t sliceItems_;
    bool takeRecent_;
    Phase phase_ = Phase::kStamp;
    std::optional<MailFolderStamp> stamp_;
    // The stamp stands: nothing to list, at most \Recent to take.
    bool inLine_ = false;
    // Every new file found was read; a sync that took all it found records its stamp.
    bool complete_ = true;
    size_t progress_ = 0;
    std::vector<Row> rows_;
    // The index's UIDVALIDITY when its rows were read; 0: there was none.
    uint32_t uidValidity_ = 0;
    // Lower-case file name to its row; the first row of a name only.
    std::unordered_map<std::string, size_t> rowOf_;
    platform::UniqueFd folderFd_;
    // MailFileRemoval::Removals when the listing began.
    uint64_t removalsAtListing_ = 0;
    std::unique_ptr<platform::FolderReader> listing_;
    std::unique_ptr<MailRowReader> reader_;
    std::vector<platform::FolderEntry> newFiles_;
    size_t nextFile_ = 0;
    std::vector<NewMailRow> added_;
    std::vector<int64_t> takenRecent_;
};
