#pragma once
// A command over many messages while it runs (SEARCH, STORE, COPY, ...),
// or over one large message (APPEND): each step runs one slice of it, a
// few hundred messages or well under a millisecond of work, and the connection gives its worker back between
// slices, so clients whose requests came meanwhile are served first. The
// session reads no command while one runs, so its list of messages stays
// the one the command started from.
#include "mailbox/ImapMailboxHolds.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ImapSession;

class ImapCommandRun {
public:
    virtual ~ImapCommandRun() = default;
    // Runs the next slice; the command's whole answer (its untagged lines
    // and the completion) once it is done.
    virtual std::optional<std::string> Step(ImapSession& session) = 0;
    // Grows with every slice, so the engine sees that a step got on.
    virtual size_t Progress() const = 0;
    // The command keeps `hold` of a mailbox it works on until it goes.
    void Keep(ImapMailboxHolds::Hold hold) { holds_.push_back(std::move(hold)); }

private:
    std::vector<ImapMailboxHolds::Hold> holds_;
};
