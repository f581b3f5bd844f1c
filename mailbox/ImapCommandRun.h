#pragma once
// An IMAP command over many messages while it runs (SEARCH, STORE, COPY,
// ...), or over one large message (APPEND), in slices (CommandRun). The
// session reads no command while one runs, so its list of messages stays
// the one the command started from.
#include "server/CommandRun.h"

#include <optional>
#include <string>

struct ImapSession;

class ImapCommandRun : public CommandRun {
public:
    // Runs the next slice; the command's whole answer (its untagged lines
    // and the completion) once it is done.
    virtual std::optional<std::string> Step(ImapSession& session) = 0;
};
