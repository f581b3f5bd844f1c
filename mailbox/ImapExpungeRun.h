#pragma once
// One EXPUNGE or CLOSE of the selected mailbox while it runs: the removal of
// its messages flagged \Deleted. Their files are taken out of sight a slice
// at a time (at most kSliceMessages messages, or what the SliceBudget allows),
// each message judged by its row's flags when its slice runs; then the rows
// go with one transaction of the index; then the files are deleted a slice
// at a time (MailFileRemoval), so a crash at any slice boundary shows the
// removal whole or not at all. The untagged EXPUNGE lines are those of the
// one-step command, for the list the session had: a message whose row or
// file another session took away counts as expunged too. CLOSE answers
// once the removal is done, and the mailbox is closed then. A client gone
// before the commit leaves every message where it was.
//
// As with COPY, the rows do not go in slices: a write transaction open
// across steps would hold the index's write lock from other sessions. The
// commit of 10,000 removed rows is one step of about 50 ms, and the index's
// compaction after it one more; that follows the commit and changes no
// answer (MailIndexCompaction).
#include "mail/MailFileRemoval.h"
#include "mailbox/ImapCommandRun.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>


class ImapExpungeRun : public ImapCommandRun {
public:
    // More than a search's: a message with nothing to remove costs about a
    // microsecond.
    static constexpr size_t kSliceMessages = 1024;

    // `close`: a CLOSE (no untagged lines; the mailbox is closed at the end).
    ImapExpungeRun(bool close, std::string tag, size_t sliceMessages = kSliceMessages);

    std::optional<std::string> Step(ImapSession& session) override;
    size_t Progress() const override { return progress_; }

private:
    enum class Phase { kTake, kCommit, kDelete, kFinish };

    // The next slice's files out of sight; false when the index can't be read.
    bool TakeFiles(const ImapSession& session, SliceBudget& budget);
    // The removed rows out of the index, in one transaction.
    bool CommitRows(const std::string& mailboxPath);
    // The index compacted and the session told; the answer.
    std::string Finish(ImapSession& session);
    std::string Failed() const;

    bool close_;
    std::string tag_;
    size_t sliceMessages_;
    Phase phase_ = Phase::kTake;
    size_t next_ = 0;
    size_t progress_ = 0;
    MailFileRemoval removal_;
    // The UIDs of the rows to go, and the list's positions of every
    // message expunged, in order.
    std::vector<int64_t> rows_;
    std::vector<size_t> expunged_;
    std::string lines_;
};
