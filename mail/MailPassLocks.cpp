#include "mail/MailPassLocks.h"

#include "mail/CMailDatabase.h"
#include "mail/MailFolderLeftovers.h"
#include "mail/MailUidValidity.h"
#include "mail/VirusScanLock.h"
#include "server/MailStoreNames.h"
#include "server/PassHooks.h"

#include <utility>

void RegisterMailPassLocks() {
    PassHooks::Register(
        [] {
            CMailDatabase::CreateLock();
            VirusScanLock::Create();
            MailUidValidity::ReserveAhead();
            // Once per process, before any service writes into the store:
            // later passes follow no crash, and a worker that outlived
            // its pass may still be between a batch's rows and its names.
            static bool recovered = false;
            if (!std::exchange(recovered, true)) MailFolderLeftovers::RecoverStore(MailBaseDirPath());
        },
        [] {
            VirusScanLock::Delete();
            CMailDatabase::DeleteLock();
        });
}
