#pragma once
// A POP3 step over a whole maildrop while it runs (the login's listing,
// LIST and UIDL of every message, QUIT's removals): each step of the
// session runs one slice of it, a few hundred messages or well under a
// millisecond of work, and the connection gives its worker back between
// slices, so clients whose requests came meanwhile are served first. The
// session reads no command while one runs.
#include <chrono>
#include <cstddef>
#include <string>

struct PopSession;

class PopCommandRun {
public:
    // The longest a slice goes on once its first message is done.
    static constexpr std::chrono::microseconds kSliceTime{500};

    virtual ~PopCommandRun() = default;
    // Runs the next slice and appends what goes to the client now to
    // `reply`; true once done, the session then in the state that follows.
    bool Slice(PopSession& session, std::string& reply) {
        ++slices_;
        return Step(session, reply);
    }
    // Grows with every slice, so the engine sees that a step got on.
    size_t Progress() const { return slices_; }
    // Whether the run goes on when the client has gone: QUIT's removals,
    // which the client asked for, do; a listing nobody reads does not.
    virtual bool OutlivesClient() const { return false; }

protected:
    virtual bool Step(PopSession& session, std::string& reply) = 0;

private:
    size_t slices_ = 0;
};
