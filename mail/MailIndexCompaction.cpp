/*
 * Compacts a mailbox folder's index and remembers the folders where that failed, so that Retry can
 * try them again. TryCompact does the work without touching the shared set; Compact and Retry then
 * update owed_ under mutex_, which is not held while a database is being compacted.
 */
#include "mail/MailIndexCompaction.h"

#include "foundation/CLogFile.h"
#include "mail/CMailDatabase.h"
#include "platform/FileSystem.h"
#include "server/CServer.h"

#include <vector>

MailIndexCompaction& MailIndexCompaction::Shared() {
    static MailIndexCompaction compaction;
    return compaction;
}

bool MailIndexCompaction::TryCompact(const std::string& folder, const char* service) {
    const std::string path = folder + "/Mail3.db";
    // A mailbox deleted or renamed meanwhile owes nothing; its index is not
    // made anew here.
    if (!platform::FileExists(platform::NativePath(path))) return true;
    std::string failure = "can't open " + path;
    CMailDatabase database;
    if (database.Open(path)) {
        try {
            database.Vacuum();
            return true;
        } catch (const MailDatabaseError& error) {
            failure = error.what();
        }
    }
    CServer::LogRepeatedFailure(service,
                                CLogFile::TextLine("Error compacting Maildatabase, tried again later: %s:",
                                                   (folder + ": " + failure).c_str()));
    return false;
}

void MailIndexCompaction::Compact(const std::string& folder, const char* service) {
    const bool done = TryCompact(folder, service);
    std::lock_guard<std::mutex> hold(mutex_);
    // Once kMostOwed folders are noted, a further failure is logged but not remembered, which
    // bounds the set.
    if (done)
        owed_.erase(folder);
    else if (owed_.size() < kMostOwed)
        owed_.insert(folder);
}

void MailIndexCompaction::Retry() {
    std::vector<std::string> folders;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // A copy, so that the lock is free during the compacting and the set may change meanwhile;
        // a folder added after this waits for the next Retry.
        folders.assign(owed_.begin(), owed_.end());
    }
    for (const std::string& folder : folders) {
        if (!TryCompact(folder, "CEmailBaseFunktion")) continue;
        std::lock_guard<std::mutex> hold(mutex_);
        owed_.erase(folder);
    }
}

bool MailIndexCompaction::Owes(const std::string& folder) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return owed_.count(folder) != 0;
}
