#pragma once
// A POP3 step over a whole maildrop while it runs (the login's listing,
// LIST and UIDL of every message, QUIT's removals), in slices (CommandRun).
// The session reads no command while one runs.
#include "server/CommandRun.h"

#include <string>

struct PopSession;

class PopCommandRun : public CommandRun {
public:
    // Runs the next slice and appends what goes to the client now to
    // `reply`; true once done, the session then in the state that follows.
    bool Slice(PopSession& session, std::string& reply) {
        Sliced();
        return Step(session, reply);
    }

protected:
    virtual bool Step(PopSession& session, std::string& reply) = 0;
};
