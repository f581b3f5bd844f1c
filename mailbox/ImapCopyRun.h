#pragma once
// One COPY or UID COPY while it runs. The copies are made a slice at a time
// (at most kSliceMessages messages, or what the SliceBudget allows), then the
// written ones are flushed a slice at a time, and at last all rows go in
// with one transaction of the target's index, as in one step before
// (MailFileBatch): a crash or a client gone at any slice boundary leaves the
// target with none of the copy, and the answer is the one the command gave
// in one go for the list it started from. A source message another session
// expunges before its slice ends the copy with "no longer exist" and keeps
// none of it, as the one-step COPY did for a message whose file was gone.
//
// Before the first copy the target's index is brought in line with its
// files, a slice at a time (MailIndexSync), as the one-step COPY synced it.
//
// The rows are not added in slices: an open write transaction of the index
// across steps would make other sessions' STORE, APPEND and EXPUNGE of the
// target wait for it with their worker held, or fail. The commit of the
// rows of a 10,000-message copy is one step of 40-75 ms (measured on a
// loaded machine, the index in the page cache).
#include "mail/MailFileBatch.h"
#include "mail/MailIndexSync.h"
#include "mailbox/ImapCommandRun.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CMailDatabase;
struct ImapMessageEntry;

class ImapCopyRun : public ImapCommandRun {
public:
    static constexpr size_t kSliceMessages = 256;

    // `positions`: the messages to copy, as indexes into the session's
    // list; `folder`: the target's folder, `subFolder` the same below the
    // store ("\\User1\\Archive").
    ImapCopyRun(std::vector<size_t> positions, std::string folder, const std::string& subFolder, bool uid,
                std::string tag, size_t sliceMessages = kSliceMessages);

    std::optional<std::string> Step(ImapSession& session) override;
    size_t Progress() const override { return targetSync_.Progress() + next_ + completing_; }

private:
    // The next slice's copies; the answer when one failed.
    std::optional<std::string> AddCopies(const ImapSession& session, SliceBudget& budget);
    // The copies' rows in the target's index, in one transaction.
    bool AddRows(const ImapSession& session);
    std::string Failed() const;

    std::vector<size_t> positions_;
    std::string folder_;
    bool uid_;
    std::string tag_;
    size_t sliceMessages_;
    MailIndexSync targetSync_;
    bool targetSynced_ = false;
    size_t next_ = 0;
    // Written copies flushed so far.
    size_t completing_ = 0;
    bool complete_ = false;
    MailFileBatch copies_;
    // Per copy: its row's POP3 id and size.
    std::vector<std::pair<std::string, int64_t>> uidlAndSize_;
};
