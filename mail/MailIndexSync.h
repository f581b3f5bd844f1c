#pragma once
// A sync of one mailbox folder's index with its "In_*.mai" files, as
// CEmailBaseFunktion::SyncMailDatabase makes it, run a slice at a time by a
// session that gives its worker back between slices (a POP3 login): the
// rows are read, the folder listed, the new files' heads read and their
// rows written a few hundred at a time. Between slices nothing is held:
// another session may sync, deliver or remove meanwhile, so each writing
// slice looks again, under the mail store's lock, whether a new file still
// lacks its row and a row's file is still missing, and changes only those.
// New rows go in a transaction per slice: each is whole on its own, and a
// sync cut by a crash is completed by the next one.
#include "mail/CMailDatabase.h"
#include "mail/MailRowReader.h"
#include "platform/FolderReader.h"
#include "platform/UniqueFd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class MailIndexSync {
public:
    static constexpr size_t kSliceItems = 256;
    static constexpr std::chrono::microseconds kSliceTime{500};

    // `folder`: the mailbox folder; `sliceItems`: the most rows, files or
    // heads one slice takes (tests give fewer).
    explicit MailIndexSync(std::string folder, size_t sliceItems = kSliceItems);

    // Runs the next slice; true once the sync is done. The folder's index
    // "Mail3.db" is open only during a slice that reads or writes rows:
    // between slices other sessions and deliveries open it. Failures are
    // logged, never thrown; an index that can't be opened ends the sync.
    bool Advance();
    // Grows with every slice.
    size_t Progress() const { return progress_; }

    // Whether the row of `fileName`, whose file a listing of the folder
    // open as `folderFd` did not find, is gone: not when its file is still
    // under the writing extension of a batch that committed the row (it is
    // named now), nor while a removal under way holds it.
    static bool RowFileGone(int folderFd, const std::string& fileName);

private:
    enum class Phase { kRows, kFiles, kHeads, kWrite, kDone };
    struct Row {
        std::string fileName;
        int64_t uid = 0;
        bool kept = false;
    };

    bool OpenIndex(CMailDatabase& database);
    void ReadRows(CMailDatabase& database);
    void ListFiles();
    void ReadHeads();
    void Write(CMailDatabase& database);
    // Under the mail store's lock: the rows whose files are still missing
    // go, the new rows of the next slice that still lack one come in.
    void WriteSlice(CMailDatabase& database);
    bool BatchRunning() const;
    void NoteNumbers(const std::vector<std::string>& names) const;

    std::string folder_;
    size_t sliceItems_;
    Phase phase_ = Phase::kRows;
    size_t progress_ = 0;
    std::vector<Row> rows_;
    // Lower-case file name to its row; the first row of a name only.
    std::unordered_map<std::string, size_t> rowOf_;
    platform::UniqueFd folderFd_;
    std::unique_ptr<platform::FolderReader> listing_;
    std::unique_ptr<MailRowReader> reader_;
    std::vector<platform::FolderEntry> newFiles_;
    size_t nextFile_ = 0;
    std::vector<NewMailRow> added_;
    size_t nextAdded_ = 0;
    bool goneDone_ = false;
};
