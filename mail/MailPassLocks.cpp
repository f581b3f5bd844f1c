#include "mail/MailPassLocks.h"

#include "mail/CMailDatabase.h"
#include "mail/MailUidValidity.h"
#include "mail/VirusScanLock.h"
#include "server/PassHooks.h"

void RegisterMailPassLocks() {
    PassHooks::Register(
        [] {
            CMailDatabase::CreateLock();
            VirusScanLock::Create();
            MailUidValidity::ReserveAhead();
        },
        [] {
            VirusScanLock::Delete();
            CMailDatabase::DeleteLock();
        });
}
