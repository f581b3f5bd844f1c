#pragma once
// An IMAP command over many messages while it runs (SEARCH, STORE, COPY,
// ...), or over one large message (APPEND), in slices (CommandRun). The
// session reads no command while one runs, so its list of messages stays
// the one the command started from, and it holds the mailboxes it works on
// (ImapMailboxHolds) until it goes, so another session's RENAME or DELETE
// of them waits for its answer.
#include "mailbox/ImapMailboxHolds.h"
#include "server/CommandRun.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ImapSession;

class ImapCommandRun : public CommandRun {
public:
    // Runs the next slice; the command's whole answer (its untagged lines
    // and the completion) once it is done.
    virtual std::optional<std::string> Step(ImapSession& session) = 0;
    // The command keeps `hold` of a mailbox it works on until it goes.
    void Keep(ImapMailboxHolds::Hold hold) { holds_.push_back(std::move(hold)); }

private:
    std::vector<ImapMailboxHolds::Hold> holds_;
};
