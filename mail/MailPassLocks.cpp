#include "mail/MailPassLocks.h"

#include "mail/CMailDatabase.h"
#include "mail/VirusScanLock.h"
#include "server/PassHooks.h"

void RegisterMailPassLocks() {
    PassHooks::Register(
        [] {
            CMailDatabase::CreateLock();
            VirusScanLock::Create();
        },
        [] {
            VirusScanLock::Delete();
            CMailDatabase::DeleteLock();
        });
}
