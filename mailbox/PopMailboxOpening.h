#pragma once
// A login's taking of its maildrop, once its "lock" file is made: the index
// is brought in line with the folder's files (MailIndexSync), its rows are
// read as the session's message list and the list's ids made fit for
// clients (PopUidlSubstitutes), a slice at a time, so a maildrop of tens of
// thousands of messages gives its worker back between slices. Each slice of
// rows is held against new messages taking its files' names as soon as it
// is read (MailFileHolds). The login's +OK comes once the list is whole; a
// client that leaves meanwhile gives the maildrop back with its session.
#include "mail/MailIndexSync.h"
#include "mailbox/PopCommandRun.h"
#include "mailbox/PopUidlSubstitutes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class PopMailboxOpening : public PopCommandRun {
public:
    // Each slice opens the index: 512 rows take about half a millisecond
    // (2,048 took 2 ms on a loaded machine, past the engine's short step).
    static constexpr size_t kSliceRows = 512;
    // Fitting ids costs far less a message than reading rows.
    static constexpr size_t kSliceIds = 2048;

    // `success`: the login command's answer once the maildrop is open.
    // `sliceItems`: the most rows a slice reads, or new files' heads the
    // sync reads, whichever is fewer (tests give fewer).
    PopMailboxOpening(const std::string& folder, std::string success, size_t sliceItems = kSliceRows);

protected:
    bool Step(PopSession& session, std::string& reply) override;

private:
    // Reads and holds the next rows; true when the index failed: an index
    // that can't be opened leaves the list empty, one that fails while it is
    // read leaves what was read.
    bool ReadRows(PopSession& session);
    // The login's answer, the session in the transaction state.
    bool Finish(PopSession& session, std::string& reply) const;

    MailIndexSync sync_;
    bool synced_ = false;
    std::string success_;
    size_t sliceItems_;
    // Made once the rows are read: it needs the index's UIDVALIDITY.
    std::optional<PopUidlSubstitutes> substitutes_;
};
