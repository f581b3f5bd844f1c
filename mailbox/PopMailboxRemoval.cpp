/*
 * Step runs one phase per call, and the phase changes only once its work is through: Take may need
 * several calls, Commit is a single one, and Delete may again need several. taken_ carries each
 * path and UID from Take to Commit, while removal_ holds the files until they are restored or
 * committed. A failure clears removedAll_ and so changes the reply, but the phases still run on to
 * the mailbox's release.
 */
#include "mailbox/PopMailboxRemoval.h"

#include "foundation/CLogFile.h"
#include "mail/CMailDatabase.h"
#include "mail/MailIndexCompaction.h"
#include "mailbox/CPopServer.h"
#include "mailbox/PopSession.h"
#include "platform/FileSystem.h"
#include "server/CServer.h"

#include <algorithm>

namespace {

std::string DatabasePath(const PopSession& session) { return session.folder + "/Mail3.db"; }

void LogFailure(const char* format, const std::string& text) {
    CServer::LogRepeatedFailure("CPopServer", CLogFile::TextLine(format, text.c_str()));
}

} // namespace

// A slice of 0 is raised to 1, so no budget is built for zero messages.
PopMailboxRemoval::PopMailboxRemoval(size_t sliceMessages) : sliceMessages_(std::max<size_t>(sliceMessages, 1)) {}

bool PopMailboxRemoval::Step(PopSession& session, std::string& reply) {
    switch (phase_) {
    case Phase::kTake:
        Take(session);
        return false;
    case Phase::kCommit:
        Commit(session);
        return false;
    case Phase::kDelete:
        Delete();
        return false;
    case Phase::kVacuum:
        break;
    }
    // The answer is the removal's, committed already.
    if (deleted_) MailIndexCompaction::Shared().Compact(session.folder, "CPopServer");
    CPopServer::ReleaseMailbox(session);
    reply = removedAll_ ? CPopServer::kSignOff : CPopServer::kNotRemoved;
    session.state = PopSession::kClosing;
    return true;
}

void PopMailboxRemoval::Take(const PopSession& session) {
    SliceBudget budget(sliceMessages_, SliceBudget::Work::kFileSystem);
    // next_ keeps the place between slices. Unmarked messages spend budget too, so a long list
    // with few marks is still split.
    while (next_ < session.messages.size()) {
        const MailListEntry& entry = session.messages[next_++];
        if (entry.deleted) {
            // A file already gone counts as removed; its row goes at the next sync.
            const std::string path = session.folder + "/" + entry.FileName;
            if (removal_.Take(path))
                taken_.emplace_back(path, entry.ImapUid);
            else if (platform::FileExists(path))
                removedAll_ = false;
        }
        if (!budget.Spend()) break;
    }
    // Tested after the loop, so an empty list moves on in its first call.
    if (next_ >= session.messages.size()) phase_ = Phase::kCommit;
}

void PopMailboxRemoval::Commit(const PopSession& session) {
    // Moved on first, so every return below leads to Delete and the reply, not to a second commit.
    phase_ = Phase::kDelete;
    if (!removal_.HoldsAny()) return;
    CMailDatabase database;
    if (!database.Open(DatabasePath(session))) {
        LogFailure("Error opening Maildatabase(4): %s:", DatabasePath(session));
        removal_.Restore();
        removedAll_ = false;
        return;
    }
    try {
        database.BeginTransaction();
        for (const auto& [path, uid] : taken_) {
            // Caught per message, inside the transaction: if the second of three fails, the other
            // two rows still go and the reply is kNotRemoved.
            try {
                database.DeleteMail(uid);
                deleted_ = true;
            } catch (const MailDatabaseError& error) {
                LogFailure("Error by deleting in Maildatabase: %s:", error.what());
                // Its row stays: so does its file.
                removal_.Restore(path);
                removedAll_ = false;
            }
        }
        // The flush comes before the commit, since a row must not be gone for good while its
        // file's move could still be lost in a crash.
        if (removal_.HoldsAny() && !platform::SyncFolderOf(DatabasePath(session))) {
            LogFailure("Error flushing mail folder: %s:", session.folder);
            // Named again before the rows come back and the index is let go.
            removal_.Restore();
            removedAll_ = false;
            deleted_ = false;
            return;
        }
        database.Commit();
        // The rows are gone for good: the files follow a slice at a time.
        removal_.CommittedPart(0);
    } catch (const MailDatabaseError& error) {
        LogFailure("Error in Transaction on Maildatabase: %s:", error.what());
        // The rows stay: the files get their names back.
        removal_.Restore();
        removedAll_ = false;
        // Set row by row before the commit, so it is taken back here; otherwise Step would compact
        // an index that lost no rows.
        deleted_ = false;
    }
}

void PopMailboxRemoval::Delete() {
    SliceBudget(sliceMessages_, SliceBudget::Work::kFileSystem).Run([this] { return !removal_.CommittedPart(1); });
    // While files are left the phase stays, and the next Step takes another slice.
    if (!removal_.HoldsAny()) phase_ = Phase::kVacuum;
}
