#pragma once
// One STORE or UID STORE while it runs. The messages are changed a slice at
// a time (at most kSliceMessages of them, or what the SliceBudget allows, each
// slice in one transaction of the mailbox's index), so a STORE over a large mailbox gives its worker
// back between slices. Each change applies to the row's flags as stored
// when its slice runs, so another session's change made meanwhile is kept.
// The session's list must not change while the STORE runs: the session
// reads no command meanwhile.
#include "mailbox/ImapCommandRun.h"
#include "mailbox/ImapMessageList.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ImapStoreRun : public ImapCommandRun {
public:
    // Each slice also opens the index and commits, which its time does
    // not count.
    static constexpr size_t kSliceMessages = 256;

    enum class Result { kMore, kDone, kFailed };

    // `positions`: the messages to change, as indexes into the session's
    // list; `mode` 0 sets, 1 adds, 2 removes `flags`.
    ImapStoreRun(std::vector<size_t> positions, int mode, uint64_t flags, bool silent, bool uid, std::string tag,
                 size_t sliceMessages = kSliceMessages);

    // Changes the next slice in the index of `mailboxPath` and in `messages`.
    Result Advance(ImapMessageList& messages, const std::string& mailboxPath);
    // The FETCH lines and the completion, once Advance said done; the
    // lines of the slices stored and the failure after a failed one.
    std::string Response(Result result) const;

    std::optional<std::string> Step(ImapSession& session) override;
    size_t Progress() const override { return next_; }

private:
    std::vector<size_t> positions_;
    int mode_;
    int64_t flags_;
    bool silent_;
    bool uid_;
    std::string tag_;
    size_t sliceMessages_;
    size_t next_ = 0;
    std::string lines_;
};
