#include "mailbox/ImapExpungeRun.h"

#include "foundation/CLogFile.h"
#include "mail/CMailDatabase.h"
#include "mail/MailIndexCompaction.h"
#include "mailbox/ImapSession.h"
#include "platform/FileSystem.h"
#include "server/CServer.h"

#include <algorithm>
#include <utility>

namespace {

void LogDatabaseError(const char* format, const std::string& text) {
    CServer::LogRepeatedFailure("CImapServer", CLogFile::TextLine(format, text.c_str()));
}

} // namespace

ImapExpungeRun::ImapExpungeRun(bool close, std::string tag, size_t sliceMessages)
    : close_(close), tag_(std::move(tag)), sliceMessages_(sliceMessages) {}

std::string ImapExpungeRun::Failed() const {
    return tag_ + (close_ ? " NO close failure, can't remove deleted files.\r\n"
                          : " NO expunge failure, can't remove deleted files.\r\n");
}

std::optional<std::string> ImapExpungeRun::Step(ImapSession& session) {
    SliceBudget budget(sliceMessages_, SliceBudget::Work::kFileSystem);
    // Each phase starts only while the slice has room: the commit and the
    // compaction of a large index each get a step of their own.
    while (budget.Left()) {
        switch (phase_) {
        case Phase::kTake:
            if (!TakeFiles(session, budget)) return Failed();
            if (next_ == session.messages.size()) phase_ = Phase::kCommit;
            break;
        case Phase::kCommit:
            if (!CommitRows(session.mailboxPath)) return Failed();
            // Every step shows the engine that it got on.
            ++progress_;
            phase_ = Phase::kDelete;
            budget.Spend();
            break;
        case Phase::kDelete:
            while (!removal_.CommittedPart(1)) {
                ++progress_;
                if (!budget.Spend()) return std::nullopt;
            }
            phase_ = Phase::kFinish;
            break;
        case Phase::kFinish:
            return Finish(session);
        }
    }
    return std::nullopt;
}

bool ImapExpungeRun::TakeFiles(const ImapSession& session, SliceBudget& budget) {
    // Rows read at a time: a slice that takes files out ends after a few
    // dozen, one that finds nothing to take goes through its whole share.
    constexpr size_t kRowsRead = 32;
    CMailDatabase database;
    if (!database.Open(session.mailboxPath + "/Mail3.db")) return false;
    // The slice's time counts from the open index: opening it costs about
    // as much as taking out a slice of files, and the phase starts a step.
    budget.Restart();
    const ImapMessageList& messages = session.messages;
    std::vector<std::pair<int64_t, int64_t>> rows;
    size_t read = next_, row = 0;
    try {
        while (next_ < messages.size()) {
            const size_t position = next_++;
            ++progress_;
            const ImapMessageEntry& entry = messages[position];
            // The rows' flags now count, not the session's copy of them
            // (both lists go by UID).
            if (position == read) {
                read = std::min(messages.size(), position + kRowsRead);
                rows = database.ListFlags(entry.ImapUid, messages[read - 1].ImapUid);
                row = 0;
            }
            while (row < rows.size() && rows[row].first < entry.ImapUid) ++row;
            const bool stored = row < rows.size() && rows[row].first == entry.ImapUid;
            bool gone = !stored;
            if (stored && (rows[row].second & ImapMessageEntry::kDeletedFlag)) {
                const std::string path = session.mailboxPath + "/" + entry.FileName;
                // A file already gone counts as removed; only a failed
                // removal looks again whether the file is there.
                gone = removal_.Take(path) || !platform::FileExists(path);
                if (gone) rows_.push_back(entry.ImapUid);
            }
            if (gone) {
                lines_ += "* " + std::to_string(position + 1 - expunged_.size()) + " EXPUNGE\r\n";
                expunged_.push_back(position);
            }
            if (!budget.Spend()) break;
        }
    } catch (const MailDatabaseError& error) {
        LogDatabaseError("Error on deleting emaildata from Maildatabase: %s:", error.what());
        return false;
    }
    return true;
}

bool ImapExpungeRun::CommitRows(const std::string& mailboxPath) {
    // The files are out of sight on disk before the rows go and the client
    // is told: an expunged message does not come back after a crash.
    if (removal_.HoldsAny() && !platform::SyncFolderOf(mailboxPath + "/Mail3.db")) {
        // The removal names the files again as the run goes.
        LogDatabaseError("Error flushing mail folder: %s:", mailboxPath);
        return false;
    }
    if (rows_.empty()) return true;
    CMailDatabase database;
    if (!database.Open(mailboxPath + "/Mail3.db")) return false;
    try {
        database.BeginTransaction();
        for (const int64_t uid : rows_) database.DeleteMail(uid);
        database.Commit();
    } catch (const MailDatabaseError& error) {
        // The close rolls the rows back.
        LogDatabaseError("Error on deleting emaildata from Maildatabase: %s:", error.what());
        return false;
    }
    // From here on, a removal that goes deletes what it still holds.
    removal_.CommittedPart(0);
    return true;
}

std::string ImapExpungeRun::Finish(ImapSession& session) {
    // The answer is the removal's, committed already.
    if (!rows_.empty()) MailIndexCompaction::Shared().Compact(session.mailboxPath, "CImapServer");
    if (close_) {
        session.loginLevel = 1;
        session.messages.clear();
        session.mailboxPath.clear();
        return tag_ + " OK CLOSE completed\r\n";
    }
    // The session's list loses just the messages it was told of: what
    // others changed meanwhile it learns at its next command, as ever.
    if (!expunged_.empty()) {
        ImapMessageList::Entries& list = session.messages.Own();
        size_t kept = 0, gone = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            if (gone < expunged_.size() && expunged_[gone] == i) {
                ++gone;
                continue;
            }
            if (kept != i) list[kept] = std::move(list[i]);
            ++kept;
        }
        list.resize(kept);
    }
    return lines_ + tag_ + " OK EXPUNGE completed\r\n";
}
