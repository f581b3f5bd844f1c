// Taking a mailbox at login and letting it go at the end of the session.
#include "mailbox/CPopServer.h"

#include "foundation/CLogFile.h"
#include "mail/MailFileRemoval.h"
#include "mail/MailFileHolds.h"
#include "mailbox/PopUidlSubstitutes.h"
#include "platform/FileSystem.h"
#include "server/CServer.h"

namespace {

std::string LockPath(const PopSession& session) { return session.folder + "/lock"; }
std::string DatabasePath(const PopSession& session) { return session.folder + "/Mail3.db"; }

void ReadMessageList(PopSession& session) {
    CMailDatabase& database = session.database;
    if (!database.Open(DatabasePath(session))) {
        CServer::LogRepeatedFailure(
            "CPopServer", CLogFile::TextLine("Error opening Maildatabase(3): %s:", DatabasePath(session).c_str()));
        return;
    }
    CEmailBaseFunktion::SyncMailDatabase(session.folder, database);
    try {
        database.Rollback();
        database.ListMails(session.messages);
        session.heldList = std::make_shared<const std::vector<MailListEntry>>(session.messages);
        MailFileHolds::Shared().Hold(session.folder, session.heldList);
        PopUidlSubstitutes::Apply(session.messages, database.GetUidValidity());
    } catch (const MailDatabaseError& error) {
        CServer::LogRepeatedFailure(
            "CPopServer", CLogFile::TextLine("Error on getting emaildata from Maildatabase: %s:", error.what()));
    }
    database.Close();
}

// Deletes the files of the marked messages, and the row of each file that is
// really gone, in one transaction; a crash shows all of it or none of it
// (MailFileRemoval). The files are out of sight on disk before the rows go:
// a removal the client was told of does not come back after a crash.
// False when a marked message was not removed.
bool ApplyDeletions(PopSession& session, bool apply) {
    CMailDatabase& database = session.database;
    if (!database.Open(DatabasePath(session))) {
        CServer::LogRepeatedFailure(
            "CPopServer", CLogFile::TextLine("Error opening Maildatabase(4): %s:", DatabasePath(session).c_str()));
        return !apply;
    }
    bool removedAll = true;
    try {
        database.BeginTransaction();
        MailFileRemoval removal;
        bool deleted = false;
        for (const MailListEntry& entry : session.messages) {
            if (!apply || !entry.deleted) continue;
            const std::string path = session.folder + "/" + entry.FileName;
            if (!removal.Take(path)) {
                // A file already gone counts as removed; its row goes at the next sync.
                if (platform::FileExists(path)) removedAll = false;
                continue;
            }
            try {
                database.DeleteMail(entry.ImapUid);
                deleted = true;
            } catch (const MailDatabaseError& error) {
                CServer::LogRepeatedFailure("CPopServer",
                                            CLogFile::TextLine("Error by deleting in Maildatabase: %s:", error.what()));
                // Its row stays: so does its file.
                removal.RestoreLast();
                removedAll = false;
            }
        }
        if (removal.HoldsAny() && !platform::SyncFolderOf(DatabasePath(session))) {
            CServer::LogRepeatedFailure("CPopServer",
                                        CLogFile::TextLine("Error flushing mail folder: %s:", session.folder.c_str()));
            // Named again before the rows come back and the index is let go.
            removal.Restore();
            database.Close();
            return false;
        }
        database.Commit();
        removal.Committed();
        if (deleted) database.Vacuum();
    } catch (const MailDatabaseError& error) {
        CServer::LogRepeatedFailure("CPopServer",
                                    CLogFile::TextLine("Error in Transaction on Maildatabase: %s:", error.what()));
        // The rows stay, and the removal named the files again.
        removedAll = !apply;
    }
    database.Close();
    return removedAll;
}

} // namespace

bool CPopServer::OpenMailbox(PopSession& session) {
    const std::string base = MailBaseDir();
    if (base.empty() || session.folder.size() < 2) return false;
    session.folder = base + "/" + session.folder.substr(1);
    if (platform::FileExists(LockPath(session))) return false;
    // Creating it new is the atomic test: of two sessions, one wins.
    CStdFile lock(LockPath(session), win::CREATE_NEW, win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ);
    if (!lock.IsOpen()) return false;
    lock.Close();
    session.messages.clear();
    ReadMessageList(session);
    return true;
}

bool CPopServer::CloseMailbox(PopSession& session, bool apply) {
    if (!session.mailboxLocked) return true;
    const bool removed = session.messages.empty() || ApplyDeletions(session, apply);
    session.messages.clear();
    session.heldList.reset();
    if (platform::FileExists(LockPath(session))) RemoveWithRetry(LockPath(session));
    session.mailboxLocked = false;
    return removed;
}
