#pragma once
// A command that runs long (over many messages, lines, files or bytes) while
// it runs: each step of its session runs one slice of it under a
// SliceBudget and gives the worker back between slices, so clients whose
// requests came meanwhile are served first. The session reads no command
// while one runs. The runs of every service derive from this one and share
// its rules:
// - The client: SessionClient's rule. A client that ended its sending gets
//   the run's answer and those of the commands behind it; a client that
//   vanished drops the run at its session's next step, whose destructor
//   undoes what is not committed, unless the run OutlivesClient.
// - A failure after the run's commit (the index's compaction behind a
//   removal, say) changes no answer: the commit is what the client is told
//   of; the rest is logged and tried again later (MailIndexCompaction).
#include "server/SliceBudget.h"

#include <cstddef>

class CommandRun {
public:
    virtual ~CommandRun() = default;
    // Grows with every slice, so the engine sees that a step got on.
    virtual size_t Progress() const { return slices_; }
    // Whether the run goes on when its client has vanished: a removal the
    // client asked for does; an answer nobody reads does not.
    virtual bool OutlivesClient() const { return false; }

    // A slice done, more to come: the connection goes behind what is ready
    // instead of keeping its worker.
    static void GiveWorkerBack();

protected:
    // A slice begins.
    void Sliced() { ++slices_; }
    // A slice begins, of at most `units` units of `work`: its budget.
    SliceBudget BeginSlice(size_t units, SliceBudget::Work work = SliceBudget::Work::kComputing) {
        Sliced();
        return SliceBudget(units, work);
    }

private:
    size_t slices_ = 0;
};
