#pragma once
// QUIT's removal of the messages marked deleted, a slice at a time, and the
// maildrop given back after it. The files are taken out of sight a few
// hundred a slice (MailFileRemoval: their rows still name them, so a crash
// gives them their names back, and a sync meanwhile keeps their rows); then
// one step deletes all their rows in one transaction, once the folder is
// flushed, so a crash shows the removal whole or not at all; then the files
// go, again a slice at a time. The answer comes once the removal is done,
// and goes on when the client has left right after its QUIT.
#include "mail/MailFileRemoval.h"
#include "mailbox/PopCommandRun.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PopMailboxRemoval : public PopCommandRun {
public:
    static constexpr size_t kSliceMessages = 256;

    explicit PopMailboxRemoval(size_t sliceMessages = kSliceMessages);

    bool OutlivesClient() const override { return true; }

protected:
    bool Step(PopSession& session, std::string& reply) override;

private:
    enum class Phase { kTake, kCommit, kDelete, kVacuum };

    void Take(const PopSession& session);
    void Commit(const PopSession& session);
    void Delete();

    size_t sliceMessages_;
    Phase phase_ = Phase::kTake;
    size_t next_ = 0;
    MailFileRemoval removal_;
    // The path and UID of each message whose file was taken out.
    std::vector<std::pair<std::string, int64_t>> taken_;
    bool deleted_ = false;
    // False once a marked message stays.
    bool removedAll_ = true;
};
