#pragma once
// One SELECT or EXAMINE while its folder's index is brought in line with
// the folder's files (MailIndexSync): the new files' heads are read a slice
// at a time, the worker given back between slices, then all new rows are
// written, with the \Recent a SELECT takes, in one transaction. The answer
// comes in the step of the last slice, as a SELECT in one go gives it. A
// folder in line since its last sync (a warm SELECT) is answered in the
// first step.
#include "mail/MailIndexSync.h"
#include "mailbox/ImapCommandRun.h"

#include <cstddef>
#include <string>

class ImapSelectRun : public ImapCommandRun {
public:
    // `readOnly`: EXAMINE, which takes no \Recent; `sliceItems`: the most
    // heads a slice reads (tests give fewer).
    ImapSelectRun(const std::string& folder, bool readOnly, size_t sliceItems = MailIndexSync::kSliceItems);

    std::optional<std::string> Step(ImapSession& session) override;
    size_t Progress() const override { return sync_.Progress(); }

private:
    std::string folder_;
    bool readOnly_;
    MailIndexSync sync_;
};
