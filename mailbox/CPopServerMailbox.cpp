// Taking a mailbox at login and letting it go at the end of the session.
#include "mailbox/CPopServer.h"

#include "platform/FileSystem.h"

namespace {

std::string LockPath(const PopSession& session) { return session.folder + "/lock"; }

} // namespace

bool CPopServer::TakeMailboxLock(PopSession& session) {
    const std::string base = MailBaseDir();
    if (base.empty() || session.folder.size() < 2) return false;
    session.folder = base + "/" + session.folder.substr(1);
    if (platform::FileExists(LockPath(session))) return false;
    // Creating it new is the atomic test: of two sessions, one wins.
    CStdFile lock(LockPath(session), win::CREATE_NEW, win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ);
    if (!lock.IsOpen()) return false;
    lock.Close();
    session.messages.clear();
    return true;
}

void CPopServer::ReleaseMailbox(PopSession& session) {
    if (!session.mailboxLocked) return;
    session.messages.clear();
    session.heldParts.clear();
    if (platform::FileExists(LockPath(session))) RemoveWithRetry(LockPath(session));
    session.mailboxLocked = false;
}
