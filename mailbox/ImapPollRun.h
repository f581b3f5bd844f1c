#pragma once
// One NOOP or CHECK of the selected mailbox while its index is brought in
// line with the folder's files (MailIndexSync): many new files' heads are
// read a slice at a time, the worker given back between slices, and their
// rows written in one transaction. The changes the session has not seen
// and the completion come in the step of the last slice, as the command in
// one go gives them. A mailbox in line since its last sync is answered in
// the first step.
#include "mail/MailIndexSync.h"
#include "mailbox/ImapCommandRun.h"

#include <cstddef>
#include <string>

class ImapPollRun : public ImapCommandRun {
public:
    // `completion`: the tagged line; `sliceItems`: the most heads a slice
    // reads (tests give fewer).
    ImapPollRun(const std::string& folder, std::string completion, size_t sliceItems = MailIndexSync::kSliceItems);

    std::optional<std::string> Step(ImapSession& session) override;
    size_t Progress() const override { return sync_.Progress(); }

private:
    std::string folder_;
    std::string completion_;
    MailIndexSync sync_;
};
