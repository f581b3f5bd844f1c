/*
 * Keeps the SQLite index of a mail folder, with file names, POP ids, flags, IMAP UIDs and stored
 * envelope data. Opening first claims the path in a lock object shared by the process, then opens
 * the file, makes or repairs the System row and migrates old schemas; closing undoes this in
 * reverse. The same mutex covers the SQLite work, so methods that take it must not call one
 * another while holding it. Failed statements throw MailDatabaseError through Fail. UIDs come from
 * System.UidNext and the highest stored UID, whichever leads further.
 */
#include "mail/CMailDatabase.h"

#include "foundation/CLogFile.h"
#include "mail/MailUidValidity.h"
#include "mail/SqliteStatement.h"
#include "platform/DebugOutput.h"
#include "platform/FileSystem.h"
#include "server/CServer.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

// The process-wide database lock and the paths that objects hold open.
struct MailDatabaseLock {
    // The path is in native form, the owner lets Unregister find its entry, and the thread shows
    // when someone would wait for itself.
    struct Holder {
        std::string path;
        const CMailDatabase* owner;
        std::thread::id thread;
    };
    // Guards the list below and the SQLite calls as well, so databases sharing this lock take
    // turns.
    std::mutex mutex;
    std::condition_variable released;
    // Holds a path at most once, because Register adds it only when no holder has it.
    std::vector<Holder> open;
};

namespace {

// Goes into new files, so it must agree with kCreateMails and with the last step in Migrate.
constexpr double kCurrentVersion = 1.4;
// SQLite waits this long for a file locked by another connection before it reports busy.
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kNotOpen = "Database not initialisiert";
// The rows a sync of a whole large mailbox adds go in one transaction, each
// under a savepoint: its undo pages stay in memory (they are dropped with
// each row) instead of going through a temporary file, and the cache holds
// the changed pages instead of spilling them half way, which writes and
// flushes the journal first.
constexpr const char* kConnectionSettings = "PRAGMA temp_store = MEMORY; PRAGMA cache_size = -32768";

// This mutex guards only the pointer and the wait limit, not the database work.
struct LockSlot {
    std::mutex mutex;
    std::shared_ptr<MailDatabaseLock> lock;
    std::chrono::milliseconds waitLimit{10000};
};

// Built on first use, which makes it independent of the order in which static objects are set up.
LockSlot& Slot() {
    static LockSlot slot;
    return slot;
}

// Callers share ownership, so an open database keeps its lock even after DeleteLock or CreateLock
// has changed the slot.
std::shared_ptr<MailDatabaseLock> CurrentLock() {
    std::lock_guard<std::mutex> hold(Slot().mutex);
    if (!Slot().lock) Slot().lock = std::make_shared<MailDatabaseLock>();
    return Slot().lock;
}

// The stored version comes back as a floating-point number, so it is compared with a tolerance.
bool SameVersion(double version, double wanted) { return std::fabs(version - wanted) < 0.00001; }

constexpr const char* kCreateSystem = "CREATE TABLE System (Version DECIMAL, UidlValid LONG, UidNext LONG)";

// Both FileName and ImapUid are unique, so a second row with the same file name is refused and
// AddMail or AddMails reports it.
const char* const kCreateMails[] = {
    ("CREATE TABLE Mails (FileName VARCHAR(16) UNIQUE, PopUidl VARCHAR(256), Size LONG, Flags INTEGER, "
     "ImapUid LONG UNIQUE, ImapDate LONG, Envelop BLOB, Body BLOB, BodyStruct BLOB)"),
    "CREATE UNIQUE INDEX FName ON Mails (FileName)",
    "CREATE UNIQUE INDEX IUid ON Mails (ImapUid)",
};

// Copies the rows aside, builds the table with three more columns and fills these with empty text.
// The version is raised last, and the null pointer ends the list for MigrationStep.
const char* const kMigrate11To12[] = {
    "CREATE TEMPORARY TABLE Mails_Backup (FileName VARCHAR(16) UNIQUE, PopUidl VARCHAR(256), Size LONG, "
    "Flags INTEGER, ImapUid LONG UNIQUE, ImapDate LONG)",
    "INSERT INTO Mails_Backup SELECT FileName,PopUidl,Size,Flags,ImapUid,ImapDate FROM Mails",
    "DROP TABLE Mails",
    "CREATE TABLE Mails (FileName VARCHAR(16) UNIQUE, PopUidl VARCHAR(256), Size LONG, Flags INTEGER, "
    "ImapUid LONG UNIQUE, ImapDate LONG, ImapEnvelop VARCHAR(512), ImapBody VARCHAR(256), "
    "ImapBodyStruct VARCHAR(256))",
    "INSERT INTO Mails SELECT FileName,PopUidl,Size,Flags,ImapUid,ImapDate,'','','' FROM Mails_Backup",
    "DROP TABLE Mails_Backup",
    "UPDATE System SET Version = 1.2",
    nullptr,
};

// SELECT * works because both tables have nine columns in the same order. The envelopes are
// emptied afterwards, while body and structure are carried over.
const char* const kMigrate12To13[] = {
    "CREATE TEMPORARY TABLE Mails_Backup (FileName VARCHAR(16) UNIQUE, PopUidl VARCHAR(256), Size LONG, "
    "Flags INTEGER, ImapUid LONG UNIQUE, ImapDate LONG, Envelop BLOB, Body BLOB, BodyStruct BLOB)",
    "INSERT INTO Mails_Backup SELECT * FROM Mails",
    "DROP TABLE Mails",
    ("CREATE TABLE Mails (FileName VARCHAR(16) UNIQUE, PopUidl VARCHAR(256), Size LONG, Flags INTEGER, "
     "ImapUid LONG UNIQUE, ImapDate LONG, Envelop BLOB, Body BLOB, BodyStruct BLOB)"),
    "INSERT INTO Mails SELECT * FROM Mails_Backup",
    "DROP TABLE Mails_Backup",
    "UPDATE Mails SET Envelop = ''",
    "UPDATE System SET Version = 1.3",
    nullptr,
};

// The tables stay as they are; only the number changes.
const char* const kMigrate13To14[] = {
    "UPDATE System SET Version = 1.4",
    nullptr,
};

void Checkpoint(int number) {
    platform::OutputDebugString("Open Maildatabase checkpoint " + std::to_string(number) + "\r\n");
}

} // namespace

// ---- the lock and the open paths ------------------------------------------------

void CMailDatabase::CreateLock() {
    // Databases already open stay registered in the lock they hold; only later opens use the new
    // one.
    std::lock_guard<std::mutex> hold(Slot().mutex);
    Slot().lock = std::make_shared<MailDatabaseLock>();
}

void CMailDatabase::DeleteLock() {
    std::lock_guard<std::mutex> hold(Slot().mutex);
    Slot().lock.reset();
}

std::chrono::milliseconds CMailDatabase::OpenWaitLimit() {
    std::lock_guard<std::mutex> hold(Slot().mutex);
    return Slot().waitLimit;
}

void CMailDatabase::SetOpenWaitLimit(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> hold(Slot().mutex);
    Slot().waitLimit = limit;
}

bool CMailDatabase::Register(const std::string& path) {
    // Searched again after each wait, since the list may have changed meanwhile and an old
    // iterator would be invalid.
    auto held = [&] {
        return std::find_if(lock_->open.begin(), lock_->open.end(),
                            [&](const MailDatabaseLock::Holder& holder) { return holder.path == path; });
    };
    // Times only the condition variable's wait, which runs on the system's steady clock.
    const auto deadline = std::chrono::steady_clock::now() + OpenWaitLimit();
    std::unique_lock<std::mutex> hold(lock_->mutex);
    // A wake-up may concern another path, so the loop waits on. The deadline was set once, so
    // repeated wake-ups do not extend the total wait.
    for (auto holder = held(); holder != lock_->open.end(); holder = held()) {
        // Waiting for oneself would never end.
        if (holder->thread == std::this_thread::get_id() ||
            lock_->released.wait_until(hold, deadline) == std::cv_status::timeout) {
            // Released before logging, so the database lock is not held during that work.
            hold.unlock();
            CServer::LogRepeatedFailure("CMailDatabase",
                                        CLogFile::TextLine("Maildatabase in use, not opened: %s", path.c_str()));
            return false;
        }
    }
    // Added under the same hold as the search, so two threads cannot both find the path free.
    lock_->open.push_back({path, this, std::this_thread::get_id()});
    return true;
}

// Wakes all waiters, because they may be waiting for different paths and a single wake-up could
// reach the wrong one.
void CMailDatabase::Unregister() {
    std::lock_guard<std::mutex> hold(lock_->mutex);
    std::erase_if(lock_->open, [this](const MailDatabaseLock::Holder& holder) { return holder.owner == this; });
    lock_->released.notify_all();
}

// ---- open and close -------------------------------------------------------------

bool CMailDatabase::Open(const std::string& path, bool holdCreation) {
    const std::string file = platform::NativePath(path);
    // Must be asked before the open below, which creates a missing file.
    const bool created = !platform::FileExists(file);
    // Opening the same path again would otherwise meet this thread's own entry, and Register would
    // refuse it.
    if (IsOpen()) Close();
    newFile_ = created;
    lock_ = CurrentLock();
    if (!Register(file)) {
        lock_.reset();
        return false;
    }
    path_ = file;
    {
        std::lock_guard<std::mutex> hold(lock_->mutex);
        // The path's bytes go to SQLite as they are, so the folder and its index never part ways.
        // Every call on the connection runs under the database lock already:
        // SQLite's own lock per call would only be taken a second time.
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            platform::OutputDebugString("sqlite3_open fehlgeschlagen bei Datei: " + file + "\r\n");
            // SQLite can hand out a connection even when opening fails, so it is closed here as
            // well; a null one is ignored.
            sqlite3_close(db_);
            db_ = nullptr;
        } else {
            sqlite3_busy_timeout(db_, kBusyTimeoutMs);
            sqlite3_exec(db_, kConnectionSettings, nullptr, nullptr, nullptr);
        }
    }
    if (!db_) {
        // Unregister takes the mutex itself and so stands outside the block above; the mutex
        // cannot be locked twice by one thread.
        Unregister();
        lock_.reset();
        return false;
    }
    bool ready = false;
    try {
        // The System row must exist before Migrate reads the version from it. Errors thrown by
        // either end in a closed database and a false result.
        ready = RepairSystem(holdCreation) && Migrate();
    } catch (const MailDatabaseError& error) {
        platform::OutputDebugString(std::string(error.what()) + "\r\n");
    }
    if (!ready) {
        // Without this, Close would commit a new file whose setup failed; now the open transaction
        // is rolled back.
        creationHeld_ = false;
        Close();
    }
    return ready;
}

// May be called on a closed database, where it returns true. Unfinished transactions are rolled
// back, except for an untouched new file, which is committed.
bool CMailDatabase::Close() {
    if (creationHeld_) {
        // Nobody changed the new file: it is made as a plain Open makes it.
        try {
            // If the commit throws, transactionOpen_ is still set and the rollback below clears
            // up.
            Commit();
        } catch (const MailDatabaseError& error) {
            platform::OutputDebugString(std::string(error.what()) + "\r\n");
        }
    }
    if (transactionOpen_) {
        try {
            Rollback();
        } catch (const MailDatabaseError&) {
        }
        transactionOpen_ = false;
    }
    error_.clear();
    if (!lock_) return true;
    {
        std::lock_guard<std::mutex> hold(lock_->mutex);
        // sqlite3_close refuses a connection that still has prepared statements, so the kept ones
        // go first.
        FinalizeKept();
        sqlite3_close(db_);
        db_ = nullptr;
    }
    // Comes after the close, so a waiting thread gets the path only when this connection is gone.
    Unregister();
    lock_.reset();
    return true;
}

// ---- schema ---------------------------------------------------------------------

// Makes a new file's tables, and remakes a missing `System` row: a lost row
// would otherwise read as version 0 and hand out UIDs from 0 again.
bool CMailDatabase::RepairSystem(bool holdCreation) {
    const std::string mails = "Mails", system = "System";
    const std::string tableSql = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?";
    const bool hasMails = QueryInt(tableSql.c_str(), &mails) > 0;
    const bool hasSystem = QueryInt(tableSql.c_str(), &system) > 0;
    // The row count is asked only when both tables exist; without System the statement would fail
    // and throw.
    if (hasMails && hasSystem && QueryInt("SELECT COUNT(*) FROM System") > 0) return true;

    // The values for a brand-new file: the current version, and UIDs starting at 1.
    double version = kCurrentVersion;
    int64_t uidNext = 1;
    if (hasMails) {
        const std::string envelop = "Envelop", imapEnvelop = "ImapEnvelop";
        const char* columnSql = "SELECT COUNT(*) FROM pragma_table_info('Mails') WHERE name = ?";
        // The columns tell the version: Envelop means 1.4, ImapEnvelop 1.2, neither 1.1. A 1.3
        // file may count as 1.4, as the two differ only in the number. Migrate goes on from the
        // value found.
        version = QueryInt(columnSql, &envelop) > 0 ? 1.4 : QueryInt(columnSql, &imapEnvelop) > 0 ? 1.2 : 1.1;
        // With 57 as the highest UID the next is 58. An empty table gives NULL, which QueryInt
        // reads as 0, so the next is 1.
        uidNext = QueryInt("SELECT MAX(ImapUid) FROM Mails") + 1;
        platform::OutputDebugString("Maildatabase without System row, made anew: " + path_ + "\r\n");
    }
    const int checkpoint = hasMails ? 4 : 1;
    // Taken before the database lock: a new reservation waits for a sync.
    const std::optional<uint32_t> validity = MailUidValidity::Next();
    if (!validity) {
        Checkpoint(checkpoint);
        error_ = "no UIDVALIDITY left; " + path_;
        return false;
    }
    // From here on only ExecLocked may be used, since Exec would lock the same mutex again.
    std::lock_guard<std::mutex> hold(lock_->mutex);
    try {
        ExecLocked("BEGIN TRANSACTION");
        ExecLocked("DROP TABLE IF EXISTS System");
        ExecLocked(kCreateSystem);
        if (!hasMails)
            for (const char* sql : kCreateMails) ExecLocked(sql);
    } catch (const MailDatabaseError&) {
        Checkpoint(checkpoint);
        // Called directly with its result ignored: ExecLocked would throw once more out of the
        // handler.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    // Only a file made now is held: a repair commits at once.
    const bool held = holdCreation && !hasMails && !hasSystem;
    SqliteStatement insert(db_, "INSERT INTO System (Version, UidlValid, UidNext) VALUES (?,?,?)");
    // COMMIT stands last in the chain, so it runs only after a successful insert, and not at all
    // for a held creation.
    if (!insert.IsValid() || !insert.Bind(1, version) || !insert.Bind(2, static_cast<int64_t>(*validity)) ||
        !insert.Bind(3, uidNext) || insert.Step() != SQLITE_DONE ||
        (!held && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)) {
        Checkpoint(checkpoint + 1);
        // The text is copied before ROLLBACK, which would replace it.
        error_ = std::string(sqlite3_errmsg(db_)) + "; " + path_;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    // A held creation leaves its transaction open. BeginTransaction takes it over, or Close
    // commits it.
    transactionOpen_ = creationHeld_ = held;
    return true;
}

// Each step leads into the next, so a 1.1 file passes through 1.2 and 1.3 to 1.4. Steps commit
// singly: after a failure the file keeps the last version reached, and the next Open goes on
// there. A version not listed is left as it is.
bool CMailDatabase::Migrate() {
    double version = GetVersion();
    if (SameVersion(version, 1.0)) {
        if (!MigrateFrom10()) return false;
        version = 1.1;
    }
    if (SameVersion(version, 1.1)) {
        if (!MigrationStep(kMigrate11To12, 5)) return false;
        version = 1.2;
    }
    if (SameVersion(version, 1.2)) {
        if (!MigrationStep(kMigrate12To13, 6)) return false;
        version = 1.3;
    }
    if (SameVersion(version, 1.3) && !MigrationStep(kMigrate13To14, 7)) return false;
    return true;
}

// Runs the list up to its null pointer in one transaction, so either the whole step including its
// version number takes effect or none of it.
bool CMailDatabase::MigrationStep(const char* const* statements, int checkpoint) {
    std::lock_guard<std::mutex> hold(lock_->mutex);
    try {
        ExecLocked("BEGIN TRANSACTION");
        for (; *statements; ++statements) ExecLocked(*statements);
        ExecLocked("COMMIT");
        return true;
    } catch (const MailDatabaseError&) {
        Checkpoint(checkpoint);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
}

// Rebuilds System with a UidNext taken from the stored mails. The UIDVALIDITY is carried over, so
// UIDs known to clients keep their meaning.
bool CMailDatabase::MigrateFrom10() {
    const int64_t validity = GetUidValidity();
    int64_t next = 0;
    try {
        // Both values are read before the mutex is taken, because QueryInt locks it itself.
        next = QueryInt("SELECT MAX(ImapUid) FROM Mails") + 1;
    } catch (const MailDatabaseError&) {
        Checkpoint(3);
        return false;
    }
    std::lock_guard<std::mutex> hold(lock_->mutex);
    try {
        ExecLocked("BEGIN TRANSACTION");
        ExecLocked("DROP TABLE System");
        ExecLocked(kCreateSystem);
        SqliteStatement insert(db_, "INSERT INTO System (Version, UidlValid, UidNext) VALUES (1.1,?,?)");
        if (!insert.IsValid() || !insert.Bind(1, validity) || !insert.Bind(2, next) || insert.Step() != SQLITE_DONE) {
            error_ = std::string(sqlite3_errmsg(db_)) + "; " + path_;
            // Thrown only to reach the handler below, which rolls back and returns false.
            throw MailDatabaseError(error_);
        }
        ExecLocked("COMMIT");
        return true;
    } catch (const MailDatabaseError&) {
        Checkpoint(4);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
}

// ---- statements -----------------------------------------------------------------

void CMailDatabase::Fail(const char* message) {
    // Does not return, so callers need no way out after it. The message with the path also stays
    // in error_; a null or empty text becomes "undefined".
    error_ = std::string(message && *message ? message : "undefined") + "; " + path_;
    throw MailDatabaseError(error_);
}

// Has to come before a method touches lock_, which is null while the database is closed.
void CMailDatabase::RequireOpen() const {
    if (!db_) throw MailDatabaseError(kNotOpen);
}

// Prepares a statement once per connection and hands it out again later; the caller must hold the
// mutex. kept_ remains the owner, and a failed prepare gives an invalid statement that the caller
// has to test for.
SqliteStatement CMailDatabase::Kept(const char* sql) {
    const auto found = kept_.find(sql);
    if (found != kept_.end()) return SqliteStatement(found->second);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return SqliteStatement(static_cast<sqlite3_stmt*>(nullptr));
    }
    kept_.emplace(sql, statement);
    return SqliteStatement(statement);
}

void CMailDatabase::FinalizeKept() {
    for (const auto& [sql, statement] : kept_) sqlite3_finalize(statement);
    // The pointers are dead now; left in the map, they would be handed out after the next Open.
    kept_.clear();
}

// For callers that already hold the mutex.
void CMailDatabase::ExecLocked(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return;
    // Copied first, because Fail throws and SQLite's own text would then never be freed.
    std::string text = message ? message : "";
    sqlite3_free(message);
    Fail(text.c_str());
}

void CMailDatabase::Exec(const char* sql) {
    RequireOpen();
    std::lock_guard<std::mutex> hold(lock_->mutex);
    ExecLocked(sql);
}

// Returns the first column of the last row that is not NULL there. No row and NULL both give 0, so
// a caller cannot tell them from a stored 0. The optional text is bound to the first parameter.
int64_t CMailDatabase::QueryInt(const char* sql, const std::string* text) {
    RequireOpen();
    std::lock_guard<std::mutex> hold(lock_->mutex);
    SqliteStatement query(db_, sql);
    if (!query.IsValid() || (text && !query.BindText(1, *text))) Fail(sqlite3_errmsg(db_));
    int64_t value = 0;
    int step;
    while ((step = query.Step()) == SQLITE_ROW)
        if (!query.IsNull(0)) value = query.Int64(0);
    // The loop ends on errors too; only SQLITE_DONE means that the rows were read to the end.
    if (step != SQLITE_DONE) Fail(sqlite3_errmsg(db_));
    return value;
}

double CMailDatabase::GetVersion() {
    RequireOpen();
    std::lock_guard<std::mutex> hold(lock_->mutex);
    SqliteStatement query(db_, "SELECT Version FROM System");
    if (!query.IsValid()) Fail(sqlite3_errmsg(db_));
    // Stays 0 without a row, which matches no step in Migrate.
    double version = 0;
    int step;
    while ((step = query.Step()) == SQLITE_ROW)
        if (!query.IsNull(0)) version = query.Double(0);
    if (step != SQLITE_DONE) Fail(sqlite3_errmsg(db_));
    return version;
}

uint32_t CMailDatabase::GetUidValidity() {
    return static_cast<uint32_t>(QueryInt("SELECT UidlValid FROM System"));
}

// MAX gives one row even for an empty table; its NULL is then read as 0.
int64_t CMailDatabase::GetUidNext() { return QueryInt("SELECT MAX(UidNext) FROM System"); }

// Expects the last UID in use and stores the one after it: 41 writes 42.
void CMailDatabase::SetUidNext(int64_t uid) {
    RequireOpen();
    std::lock_guard<std::mutex> hold(lock_->mutex);
    SqliteStatement update(db_, "UPDATE System SET UidNext = ?");
    if (!update.IsValid() || !update.Bind(1, uid + 1) || update.Step() != SQLITE_DONE) Fail(sqlite3_errmsg(db_));
}

// A changed UIDVALIDITY tells IMAP clients to drop the UIDs they remember. As in RepairSystem, the
// number is reserved before the database lock is taken.
void CMailDatabase::RenewUidValidity() {
    RequireOpen();
    const std::optional<uint32_t> validity = MailUidValidity::Next();
    if (!validity) Fail("no UIDVALIDITY left");
    std::lock_guard<std::mutex> hold(lock_->mutex);
    SqliteStatement update(db_, "UPDATE System SET UidlValid = ?");
    if (!update.IsValid() || !update.Bind(1, static_cast<int64_t>(*validity)) || update.Step() != SQLITE_DONE) Fail(sqlite3_errmsg(db_));
}

// An empty result means there is no such mail, while a row with NULL flags gives 0.
std::optional<int64_t> CMailDatabase::GetFlags(int64_t uid) {
    RequireOpen();
    std::lock_guard<std::mutex> hold(lock_->mutex);
    SqliteStatement query = Kept("SELECT Flags FROM Mails WHERE ImapUid = ?");
    if (!query.IsValid() || !query.Bind(1, uid)) Fail(sqlite3_errmsg(db_));
    std::optional<int64_t> flags;
    int step;
    while ((step = query.Step()) == SQLITE_ROW) flags = query.IsNull(0) ? 0 : query.Int64(0);
    if (step != SQLITE_DONE) Fail(sqlite3_errmsg(db_));
    return flags;
}

// Both ends belong to the range, the rows come sorted by UID, and a first above last gives an
// empty list.
std::vector<std::pair<int64_t, int64_t>> CMailDatabase::ListFlags(int64_t first, int64_t last) {
    RequireOpen();
    std::lock_guard<std::mutex> hold(lock_->mutex);
    SqliteStatement query = Kept("SELECT ImapUid, Flags FROM Mails WHERE ImapUid BETWEEN ? AND ? ORDER BY ImapUid");
    if (!query.IsValid() || !query.Bind(1, first) || !query.Bind(2, last)) Fail(sqlite3_errmsg(db_));
    std::vector<std::pair<int64_t, int64_t>> rows;
    int step;
    while ((step = query.Step()) == SQLITE_ROW) rows.emplace_back(query.Int64(0), query.IsNull(1) ? 0 : query.Int64(1));
    if (step != SQLITE_DONE) Fail(sqlite3_errmsg(db_));
    return rows;
}

// Describes the file's present state so that two marks can be compared. There is none during a
// transaction of this object, whose changes are not settled yet.
std::optional<MailDatabaseMark> CMailDatabase::Mark() {
    RequireOpen();
    if (transactionOpen_) return std::nullopt;
    // The file change counter: four bytes, big-endian, at offset 24 of the header.
    constexpr sqlite3_int64 kChangeCounter = 24;
    // Taken under the database lock, so no write of this process is half done.
    std::lock_guard<std::mutex> hold(lock_->mutex);
    // Read through SQLite's own handle of the file: closing a second
    // descriptor of it would drop the locks SQLite holds on it.
    sqlite3_file* file = nullptr;
    unsigned char counter[4] = {};
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods || file->pMethods->xRead(file, counter, sizeof counter, kChangeCounter) != SQLITE_OK)
        return std::nullopt;
    struct stat info{};
    // Works by path and opens no descriptor, so SQLite's locks on the file are not disturbed.
    if (::stat(path_.c_str(), &info) != 0) return std::nullopt;
    MailDatabaseMark mark;
    // Device and inode show a file that was replaced, even if its change counter happens to match.
    mark.device = info.st_dev;
    mark.inode = info.st_ino;
    mark.size = static_cast<uint64_t>(info.st_size);
    mark.seconds = info.st_mtim.tv_sec;
    mark.nanoseconds = info.st_mtim.tv_nsec;
    // The first byte weighs most: 0, 0, 1, 2 gives 256 + 2 = 258.
    mark.changes = (uint32_t{counter[0]} << 24) | (uint32_t{counter[1]} << 16) | (uint32_t{counter[2]} << 8) |
                   uint32_t{counter[3]};
    return mark;
}

int64_t CMailDatabase::CountMails() { return QueryInt("SELECT COUNT(*) FROM Mails"); }

// Gives 0 for an unknown file name. AddMail and AddMails hand out UIDs from 1, so 0 is not one of
// theirs.
int64_t CMailDatabase::GetImapUid(const std::string& fileName) {
    return QueryInt("SELECT ImapUid FROM Mails WHERE FileName = ?", &fileName);
}

bool CMailDatabase::HasFile(const std::string& fileName) {
    return QueryInt("SELECT COUNT(*) FROM Mails WHERE FileName = ?", &fileName) > 0;
}

bool CMailDatabase::HasPopUidl(const std::string& uidl) {
    return QueryInt("SELECT COUNT(*) FROM Mails WHERE PopUidl = ?", &uidl) > 0;
}

// True means that the statement ran, not that a row was there. System.UidNext is left alone, so
// the UID is not handed out again.
bool CMailDatabase::DeleteMail(int64_t uid) {
    RequireOpen();
    if (uid == 0) return false;
    std::lock_guard<std::mutex> hold(lock_->mutex);
    SqliteStatement remove = Kept("DELETE FROM Mails WHERE ImapUid = ?");
    if (!remove.IsValid() || !remove.Bind(1, uid) || remove.Step() != SQLITE_DONE) Fail(sqlite3_errmsg(db_));
    return true;
}

// Replaces the whole flag value, so a caller changing one flag has to pass the others along. An
// unknown UID also returns true.
bool CMailDatabase::SetFlags(int64_t uid, int64_t flags) {
    RequireOpen();
    std::lock_guard<std::mutex> hold(lock_->mutex);
    SqliteStatement update = Kept("UPDATE Mails SET Flags = ? WHERE ImapUid = ?");
    if (!update.IsValid() || !update.Bind(1, flags) || !update.Bind(2, uid) || update.Step() != SQLITE_DONE)
        Fail(sqlite3_errmsg(db_));
    return true;
}

// The statement must take the text as its first parameter and the UID as its second. As a blob the
// bytes are stored without being treated as text.
bool CMailDatabase::UpdateText(const char* sql, int64_t uid, const std::string& text, bool asBlob) {
    RequireOpen();
    std::lock_guard<std::mutex> hold(lock_->mutex);
    SqliteStatement update(db_, sql);
    bool bound = update.IsValid() && (asBlob ? update.BindBlob(1, text) : update.BindText(1, text));
    if (!bound || !update.Bind(2, uid) || update.Step() != SQLITE_DONE) Fail(sqlite3_errmsg(db_));
    return true;
}

bool CMailDatabase::SetEnvelope(int64_t uid, const std::string& text) {
    return UpdateText("UPDATE Mails SET Envelop = ? WHERE ImapUid = ?", uid, text, true);
}

bool CMailDatabase::SetBody(int64_t uid, const std::string& text) {
    return UpdateText("UPDATE Mails SET Body = ? WHERE ImapUid = ?", uid, text, true);
}

bool CMailDatabase::SetBodyStructure(int64_t uid, const std::string& text) {
    return UpdateText("UPDATE Mails SET BodyStruct = ? WHERE ImapUid = ?", uid, text, true);
}

bool CMailDatabase::SetPopUidl(int64_t uid, const std::string& uidl, int64_t size) {
    RequireOpen();
    std::lock_guard<std::mutex> hold(lock_->mutex);
    SqliteStatement update(db_, "UPDATE Mails SET PopUidl = ?, Size = ? WHERE ImapUid = ?");
    if (!update.IsValid() || !update.BindText(1, uidl) || !update.Bind(2, size) || !update.Bind(3, uid) ||
        update.Step() != SQLITE_DONE)
        Fail(sqlite3_errmsg(db_));
    return true;
}

// SQLite refuses VACUUM inside a transaction, so with one open this throws.
bool CMailDatabase::Vacuum() {
    Exec("VACUUM");
    return true;
}

// Returns the UIDs carrying the recent flag and clears it. Both happen under one hold of the lock,
// so two sessions of this process cannot take the same mail as recent.
std::vector<int64_t> CMailDatabase::TakeRecent() {
    RequireOpen();
    std::lock_guard<std::mutex> hold(lock_->mutex);
    std::vector<int64_t> uids;
    {
        // A plain pass over the table, sorted here: ordered by the UID, the
        // query walked the UID index and looked every row up from it, twice
        // the work on each SELECT of a large mailbox that has none to take.
        SqliteStatement query(db_, "SELECT ImapUid FROM Mails WHERE Flags & ?1");
        if (!query.IsValid() || !query.Bind(1, ImapMessageEntry::kRecentFlag)) Fail(sqlite3_errmsg(db_));
        int step;
        while ((step = query.Step()) == SQLITE_ROW) uids.push_back(query.Int64(0));
        if (step != SQLITE_DONE) Fail(sqlite3_errmsg(db_));
    }
    std::sort(uids.begin(), uids.end());
    // Nothing to take leaves the file unwritten.
    if (uids.empty()) return uids;
    // The same condition as in the query, so rows without the flag are not rewritten.
    SqliteStatement clear(db_, "UPDATE Mails SET Flags = Flags & ~?1 WHERE Flags & ?1");
    if (!clear.IsValid() || !clear.Bind(1, ImapMessageEntry::kRecentFlag) || clear.Step() != SQLITE_DONE)
        Fail(sqlite3_errmsg(db_));
    return uids;
}

bool CMailDatabase::BeginTransaction() {
    RequireOpen();
    // A new file's held transaction is already open and simply goes on, so its tables and first
    // rows are committed together.
    if (creationHeld_) {
        creationHeld_ = false;
        return true;
    }
    // SQLite does not nest BEGIN, so a transaction left open is first undone along with its
    // changes.
    if (transactionOpen_) Rollback();
    Exec("BEGIN TRANSACTION");
    transactionOpen_ = true;
    return true;
}

bool CMailDatabase::Commit() {
    RequireOpen();
    creationHeld_ = false;
    if (!transactionOpen_) return false;
    Exec("COMMIT");
    // Cleared only after success: if COMMIT throws, Rollback or Close can still undo the
    // transaction.
    transactionOpen_ = false;
    return true;
}

// In a new file whose creation was held, this takes back the tables too, as they belong to the
// same transaction.
bool CMailDatabase::Rollback() {
    RequireOpen();
    creationHeld_ = false;
    if (!transactionOpen_) return false;
    // Cleared before the statement, so a ROLLBACK that throws is not tried again by Close.
    transactionOpen_ = false;
    Exec("ROLLBACK");
    return true;
}

// UIDs start above 0, and SQLite reads a negative LIMIT as no limit.
size_t CMailDatabase::ListMails(std::vector<MailListEntry>& list) { return ListMailsAfter(0, -1, list); }

// Appends to the list and returns its whole size, including entries that were there before. To
// read in portions, pass the last UID received as the next start.
size_t CMailDatabase::ListMailsAfter(int64_t uid, int64_t most, std::vector<MailListEntry>& list) {
    RequireOpen();
    std::lock_guard<std::mutex> hold(lock_->mutex);
    SqliteStatement query(db_,
                          "SELECT FileName,PopUidl,Size,ImapUid FROM Mails WHERE ImapUid>? ORDER BY ImapUid LIMIT ?");
    if (!query.IsValid() || !query.Bind(1, uid) || !query.Bind(2, most)) Fail(sqlite3_errmsg(db_));
    int step;
    while ((step = query.Step()) == SQLITE_ROW) {
        MailListEntry entry;
        entry.FileName = query.Text(0);
        entry.PopUidl = query.Text(1);
        entry.Size = query.Int64(2);
        entry.ImapUid = query.Int64(3);
        list.push_back(std::move(entry));
    }
    if (step != SQLITE_DONE) Fail(sqlite3_errmsg(db_));
    return list.size();
}

size_t CMailDatabase::ListMailsFull(std::vector<ImapMessageEntry>& list) {
    RequireOpen();
    // A mailbox of tens of thousands of rows would otherwise be moved to
    // new memory again and again while the list grows.
    list.reserve(list.size() + static_cast<size_t>(CountMails()));
    // Taken only now, because CountMails locks the same mutex. Rows added in between merely let
    // the list grow past the reserved room.
    std::lock_guard<std::mutex> hold(lock_->mutex);
    SqliteStatement query(
        db_, "SELECT FileName,Size,Flags,ImapUid,ImapDate,Envelop,Body,BodyStruct FROM Mails ORDER BY ImapUid");
    if (!query.IsValid()) Fail(sqlite3_errmsg(db_));
    int step;
    while ((step = query.Step()) == SQLITE_ROW) {
        ImapMessageEntry entry;
        entry.FileName = query.Text(0);
        entry.Size = query.Int64(1);
        entry.Flags = query.Int64(2);
        entry.ImapUid = query.Int64(3);
        entry.ImapDate = query.Int64(4);
        entry.Envelope = query.Text(5);
        entry.Body = query.Text(6);
        entry.BodyStructure = query.Text(7);
        list.push_back(std::move(entry));
    }
    if (step != SQLITE_DONE) Fail(sqlite3_errmsg(db_));
    return list.size();
}

bool CMailDatabase::AddMail(const std::string& fileName, const std::string& popUidl, int64_t size, int64_t date,
                            int64_t flags, int64_t* uid) {
    // Stores one mail under the next free UID and throws on failure with nothing changed. It works
    // with or without an open transaction, as a savepoint serves in both cases.
    RequireOpen();
    std::lock_guard<std::mutex> hold(lock_->mutex);
    // The next UID is never below one already used, even when `UidNext` was
    // set back by hand; the insert and the new `UidNext` stand or fall together.
    int64_t next = 1;
    {
        SqliteStatement query = Kept("SELECT MAX(UidNext), (SELECT MAX(ImapUid) FROM Mails) FROM System");
        if (!query.IsValid() || query.Step() != SQLITE_ROW) Fail(sqlite3_errmsg(db_));
        // With UidNext at 10 and a highest UID of 12 the result is 13; with UidNext at 20 it is
        // 20.
        next = std::max({next, query.Int64(0), query.Int64(1) + 1});
    }
    if (SqliteStatement savepoint = Kept("SAVEPOINT AddMail"); !savepoint.IsValid() || savepoint.Step() != SQLITE_DONE)
        Fail(sqlite3_errmsg(db_));
    SqliteStatement insert = Kept("INSERT INTO Mails (FileName, PopUidl, Size, Flags, ImapUid, ImapDate) "
                                  "VALUES (?,?,?,?,?,?)");
    SqliteStatement update = Kept("UPDATE System SET UidNext = ?");
    // The chain stops at the first failure, so UidNext moves only after the row is in.
    const bool added = insert.IsValid() && update.IsValid() && insert.BindText(1, fileName) &&
                       insert.BindText(2, popUidl) && insert.Bind(3, size) && insert.Bind(4, flags) &&
                       insert.Bind(5, next) && insert.Bind(6, date) && insert.Step() == SQLITE_DONE &&
                       update.Bind(1, next + 1) && update.Step() == SQLITE_DONE;
    if (!added) {
        // Copied before the resets and the rollback can replace it.
        const std::string message = sqlite3_errmsg(db_);
        insert.Reset();
        update.Reset();
        // ROLLBACK TO undoes the changes but leaves the savepoint in place; RELEASE then removes
        // it.
        sqlite3_exec(db_, "ROLLBACK TO AddMail; RELEASE AddMail", nullptr, nullptr, nullptr);
        platform::OutputDebugString("FileName: " + fileName + " PopUidl: " + popUidl + " Size: " +
                                    std::to_string(size) + " Flag: " + std::to_string(flags) +
                                    " ImapUID: " + std::to_string(next) + " Datum: " + std::to_string(date) + "\r\n");
        Fail(message.c_str());
    }
    // Outside a transaction this release is the commit; inside one, the row waits for the outer
    // COMMIT.
    if (SqliteStatement release = Kept("RELEASE AddMail"); !release.IsValid() || release.Step() != SQLITE_DONE)
        Fail(sqlite3_errmsg(db_));
    if (uid) *uid = next;
    return true;
}

std::vector<int64_t> CMailDatabase::AddMails(const std::vector<NewMailRow>& rows,
                                             const std::function<void(const NewMailRow&, const std::string&)>& failed) {
    // Adds many rows with one statement and returns the UIDs of those that went in, in row order.
    // The caller should have a transaction open: without one the first refused row throws instead
    // of being skipped.
    RequireOpen();
    std::vector<int64_t> uids;
    if (rows.empty()) return uids;
    std::lock_guard<std::mutex> hold(lock_->mutex);
    int64_t next = 1;
    {
        SqliteStatement query = Kept("SELECT MAX(UidNext), (SELECT MAX(ImapUid) FROM Mails) FROM System");
        if (!query.IsValid() || query.Step() != SQLITE_ROW) Fail(sqlite3_errmsg(db_));
        // Starting at 5 with rows A, B and C where B is refused, A gets 5, C gets 6 and UidNext
        // becomes 7.
        next = std::max({next, query.Int64(0), query.Int64(1) + 1});
    }
    SqliteStatement insert = Kept("INSERT INTO Mails (FileName, PopUidl, Size, Flags, ImapUid, ImapDate) "
                                  "VALUES (?,?,?,?,?,?)");
    if (!insert.IsValid()) Fail(sqlite3_errmsg(db_));
    uids.reserve(rows.size());
    for (const NewMailRow& row : rows) {
        const bool added = insert.BindText(1, row.fileName) && insert.BindText(2, row.popUidl) &&
                           insert.Bind(3, row.size) && insert.Bind(4, row.flags) && insert.Bind(5, next) &&
                           insert.Bind(6, row.date) && insert.Step() == SQLITE_DONE;
        // The statement must be reset before the next row can be bound to it.
        insert.Reset();
        if (added) {
            uids.push_back(next++);
            continue;
        }
        // A failed insert takes back only itself, unless it ended the whole transaction.
        const std::string message = sqlite3_errmsg(db_);
        // Autocommit is on when no transaction is open, so the earlier rows can no longer be
        // undone or completed together and the run ends here.
        if (sqlite3_get_autocommit(db_)) Fail(message.c_str());
        // Runs with the mutex held, so the callback must not use a database under the same lock.
        failed(row, message + "; " + path_);
    }
    // When no row went in, System is left unwritten.
    if (uids.empty()) return uids;
    // Written once after the last row instead of with each. The caller's transaction ties it to
    // the inserts.
    SqliteStatement update = Kept("UPDATE System SET UidNext = ?");
    if (!update.IsValid() || !update.Bind(1, next) || update.Step() != SQLITE_DONE) Fail(sqlite3_errmsg(db_));
    return uids;
}
