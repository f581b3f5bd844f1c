#pragma once
// What a crash leaves in the mailbox folders (see MailFileBatch):
// - Message files still under the writing extension. One whose final name
//   an index row names belongs to a batch whose rows were committed before
//   the crash came: it takes that name, so the batch shows whole. Every
//   other one was never acknowledged (a write, a copy or a batch cut before
//   its rows): it goes, so nothing of it shows.
// - Message files under the expunging extension (MailFileRemoval): one
//   whose row is still there was taken out by a removal whose rows were
//   not committed: it gets its name back; every other one goes.
// - A large batch's marker: the files named since it was made that no row
//   names are that batch's, cut before its rows; they go, and so does the
//   marker.
#include <string>

class MailFolderLeftovers {
public:
    // Every mailbox folder below the store folder `base` (not `base` itself,
    // the spool: CServer::RecoverMailSpool). Only while no session, delivery
    // or job writes into the store: at the daemon's start.
    static void RecoverStore(const std::string& base);
    // One mailbox folder, by its index "Mail3.db" (none: no rows).
    static void RecoverFolder(const std::string& folder);
    // The row's file `fileName` ("In_00001.mai") in the folder open as
    // `folderFd` from its writing file, when there is one (its batch
    // committed the row but has not named it yet, or could not); true when
    // it was named. Safe at any time: a file is complete and flushed before
    // a row names it, and its batch takes a file named meanwhile as named.
    static bool NameCommitted(int folderFd, const std::string& fileName);
};
