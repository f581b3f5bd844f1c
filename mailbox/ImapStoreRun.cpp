/*
 * Runs a STORE slice by slice: Step calls Advance, which works out the new flags inside one
 * database transaction and only after the commit copies them into the session's list and adds the
 * FETCH lines. Those lines gather over all slices and leave together through Response, once a
 * slice reports done or failed. The position reached is kept between calls, so each slice starts
 * where the last committed one ended.
 */
#include "mailbox/ImapStoreRun.h"

#include "foundation/CLogFile.h"
#include "mail/CMailDatabase.h"
#include "mailbox/CImapServer.h"
#include "mailbox/ImapSession.h"
#include "server/CServer.h"

#include <optional>
#include <utility>

namespace {

constexpr int64_t kRecent = ImapMessageEntry::kRecentFlag;

// Leaving the recent bit aside, current 5 and given 6 become 6 in mode 0, 7 in mode 1 and 1 in
// mode 2. That bit is masked out of every result, so a client can't set it.
int64_t ChangedFlags(int64_t current, int mode, int64_t given) {
    int64_t flags = mode == 0 ? given : mode == 1 ? (current | given) : (current & ~given);
    return flags & ~kRecent;
}

} // namespace

ImapStoreRun::ImapStoreRun(std::vector<size_t> positions, int mode, uint64_t flags, bool silent, bool uid,
                           std::string tag, size_t sliceMessages)
    : positions_(std::move(positions)), mode_(mode), flags_(static_cast<int64_t>(flags)), silent_(silent), uid_(uid),
      tag_(std::move(tag)), sliceMessages_(sliceMessages) {}

ImapStoreRun::Result ImapStoreRun::Advance(ImapMessageList& messages, const std::string& mailboxPath) {
    if (next_ >= positions_.size()) return Result::kDone;
    CMailDatabase database;
    if (!database.Open(mailboxPath + "/Mail3.db")) return Result::kFailed;
    // The index of each stored message among the slice's, and its new flags.
    std::vector<std::pair<size_t, int64_t>> stored;
    // Counted apart from next_, which moves only after the commit: a failed slice leaves progress,
    // list and lines as they were.
    size_t end = next_;
    try {
        database.BeginTransaction();
        SliceBudget budget(sliceMessages_, SliceBudget::Work::kFileSystem);
        while (end < positions_.size() && budget.Left()) {
            const size_t i = end++;
            budget.Spend();
            const int64_t uid = messages[positions_[i]].ImapUid;
            const std::optional<int64_t> current = database.GetFlags(uid);
            // The row is gone: no FETCH line for it, and no failure of the command.
            if (!current) continue;
            const int64_t changed = ChangedFlags(*current, mode_, flags_);
            if (changed != *current) database.SetFlags(uid, changed);
            stored.emplace_back(positions_[i], changed);
        }
        database.Commit();
    } catch (const MailDatabaseError& error) {
        CServer::LogRepeatedFailure("CImapServer",
                                    CLogFile::TextLine("Error setting Imapflags in Maildatabase: %s:", error.what()));
        return Result::kFailed;
    }
    next_ = end;
    for (const auto& [position, changed] : stored) {
        // Compared first, so Own() is called only when an entry really changes.
        if (messages[position].Flags != changed) messages.Own()[position].Flags = changed;
        if (silent_) continue;
        // Positions count from 0, sequence numbers from 1: position 2 is announced as "* 3 FETCH".
        lines_ += "* " + std::to_string(position + 1) + " FETCH (FLAGS (" +
                  CImapServer::FlagNames(static_cast<uint64_t>(changed)) + ")";
        if (uid_) lines_ += " UID " + std::to_string(messages[position].ImapUid);
        lines_ += ")\r\n";
    }
    return next_ >= positions_.size() ? Result::kDone : Result::kMore;
}

std::string ImapStoreRun::Response(Result result) const {
    if (result == Result::kFailed) return lines_ + tag_ + " NO error in updateing flags.\r\n";
    return lines_ + tag_ + (uid_ ? " OK UID STORE completed\r\n" : " OK STORE completed\r\n");
}

std::optional<std::string> ImapStoreRun::Step(ImapSession& session) {
    const Result result = Advance(session.messages, session.mailboxPath);
    if (result == Result::kMore) return std::nullopt;
    return Response(result);
}
