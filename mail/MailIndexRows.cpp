#include "mail/MailIndexRows.h"

#include "foundation/CLogFile.h"
#include "mail/CMailDatabase.h"
#include "server/CServer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// How long a handed-over row waits to be taken before its delivery gives up.
constexpr auto kTakeWait = std::chrono::seconds(60);

struct PendingRow {
    MailIndexRows::Row row;
    bool taken = false;
    bool done = false;
    bool added = false;
};

using Pending = std::shared_ptr<PendingRow>;

// The rows handed over for one index, and whether a delivery is adding some.
struct IndexQueue {
    std::vector<Pending> waiting;
    bool adding = false;
};

struct Queues {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, IndexQueue> byIndex;
};

Queues& TheQueues() {
    static Queues* queues = new Queues; // never destroyed: no thread outlives it
    return *queues;
}

void LogRowError(const char* text) {
    CServer::LogRepeatedFailure("CEmailBaseFunktion",
                                CLogFile::TextLine("Error adding into Maildatabase (1): %s:", text));
}

// One row in the open transaction; false (and nothing of it kept) on failure.
bool AddOne(CMailDatabase& database, MailIndexRows::Row& row) {
    try {
        if (database.HasFile(row.fileName)) database.DeleteMail(database.GetImapUid(row.fileName));
        // An id once handed out never moves: the newcomer gets one of its own.
        if (row.ownUidl && database.HasPopUidl(row.uidl)) row.uidl = row.ownUidl();
        database.AddMail(row.fileName, row.uidl, row.size, row.date, row.flags);
        return true;
    } catch (const MailDatabaseError& error) {
        LogRowError(error.what());
        return false;
    }
}

// Adds the rows in one transaction; each one's `added` tells its outcome.
void AddAll(const std::string& indexPath, std::vector<Pending>& rows) {
    CMailDatabase database;
    if (!database.Open(indexPath)) {
        // Named as the index's own errors name it ("message; path").
        LogRowError(("not opened; " + indexPath).c_str());
        return;
    }
    try {
        database.BeginTransaction();
        for (const Pending& pending : rows) pending->added = AddOne(database, pending->row);
        if (database.Commit()) return;
    } catch (const MailDatabaseError& error) {
        LogRowError(error.what());
    }
    for (const Pending& pending : rows) pending->added = false;
}

} // namespace

bool MailIndexRows::Add(const std::string& indexPath, Row row) {
    Queues& queues = TheQueues();
    auto mine = std::make_shared<PendingRow>();
    mine->row = std::move(row);
    std::unique_lock<std::mutex> hold(queues.mutex);
    queues.byIndex[indexPath].waiting.push_back(mine);
    // Times only the condition variable's wait, which runs on the system's steady clock.
    const auto deadline = std::chrono::steady_clock::now() + kTakeWait;
    for (;;) {
        IndexQueue& queue = queues.byIndex[indexPath];
        if (mine->done) break;
        if (!queue.adding && !mine->taken) {
            // No one is adding: this delivery takes every row handed over.
            std::vector<Pending> rows = std::move(queue.waiting);
            queue.waiting.clear();
            queue.adding = true;
            for (const Pending& pending : rows) pending->taken = true;
            hold.unlock();
            AddAll(indexPath, rows);
            hold.lock();
            for (const Pending& pending : rows) pending->done = true;
            IndexQueue& after = queues.byIndex[indexPath];
            after.adding = false;
            if (after.waiting.empty()) queues.byIndex.erase(indexPath);
            queues.changed.notify_all();
            break;
        }
        // A row already taken is finished by its taker, whose steps all end
        // in time; one still waiting gives up at the deadline.
        if (mine->taken) {
            queues.changed.wait_for(hold, kTakeWait);
            continue;
        }
        if (queues.changed.wait_until(hold, deadline) == std::cv_status::timeout && !mine->taken && !mine->done) {
            IndexQueue& left = queues.byIndex[indexPath];
            std::erase(left.waiting, mine);
            if (left.waiting.empty() && !left.adding) queues.byIndex.erase(indexPath);
            LogRowError("index busy");
            return false;
        }
    }
    return mine->added;
}
