#pragma once
// What a crash leaves in the mailbox folders (see MailFileBatch):
// - Message files under the writing extension. Beside a final name that is
//   a second name of the same file, the batch had made that name: a row
//   that names it keeps it (its batch committed), else the file goes, as
//   it was never acknowledged. Without a final name, one a row names takes
//   it; every other one goes.
// - Message files under the expunging extension (MailFileRemoval): one
//   whose row is still there was taken out by a removal whose rows were
//   not committed: it gets its name back; every other one goes.
// A file whose row names a name another program's file holds now keeps its
// bytes under the next free number. Nothing else in a folder is touched:
// a file another program put there stays, whenever it came. Every message
// file the start deletes is named in "Server.log".
#include "platform/FolderSearch.h"

#include <string>
#include <vector>

class MailFolderLeftovers {
public:
    // Every mailbox folder below the store folder `base` (not `base` itself,
    // the spool: CServer::RecoverMailSpool), each read once. Only while no
    // session, delivery or job writes into the store: at the daemon's start.
    static void RecoverStore(const std::string& base);
    // One mailbox folder, by its index "Mail3.db" (none: no rows).
    static void RecoverFolder(const std::string& folder);

private:
    // The same with the folder's entries listed.
    static void RecoverEntries(const std::string& folder, const std::vector<platform::FolderEntry>& entries);
};
