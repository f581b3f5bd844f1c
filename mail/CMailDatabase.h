#pragma once
// The index "Mail3.db" of one mailbox folder: one `Mails` row per stored
// message and the `System` row (schema version, UIDVALIDITY, next UID).
// Opening creates a missing file at version 1.4 and carries older files up
// to it. Only one object in the process holds a given file at a time, and
// every SQLite call runs under one process-wide database lock. Failures of
// the operations are thrown as MailDatabaseError; Open answers false.
#include "mail/ImapMessageEntry.h"
#include "mail/MailDatabaseError.h"
#include "mail/MailListEntry.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// The row of a message file that a sync of its folder adds.
struct NewMailRow {
    std::string fileName;
    std::string popUidl;
    int64_t size = 0;
    int64_t date = 0;
    int64_t flags = 0;
};
struct MailDatabaseLock;

// One state of an index file: the file itself, its size and time, and the
// change counter in its header, which SQLite moves with every committed
// write. While the mark stays the same, no row has changed.
struct MailDatabaseMark {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t seconds = 0, nanoseconds = 0;
    uint32_t changes = 0;
    bool operator==(const MailDatabaseMark&) const = default;
};

class CMailDatabase {
public:
    CMailDatabase() = default;
    explicit CMailDatabase(const std::string& path) { Open(path); }
    ~CMailDatabase() { Close(); }
    CMailDatabase(const CMailDatabase&) = delete;
    CMailDatabase& operator=(const CMailDatabase&) = delete;

    // Opens (creating or migrating) the index at `path`. While another object
    // holds the same path it waits, at most OpenWaitLimit(), then answers
    // false with a "Server.log" line; a thread that holds the path itself is
    // refused at once. With `holdCreation`, a file made now keeps its tables
    // in an open transaction that the next BeginTransaction carries on (Close
    // commits it when none did): the new file and the caller's first change
    // take one synced commit, and a crash before it leaves no index.
    bool Open(const std::string& path, bool holdCreation = false);
    // Rolls back an open transaction and lets the file go. Always true.
    bool Close();
    bool IsOpen() const { return db_ != nullptr; }
    // The file did not exist before the last Open.
    bool IsNewFile() const { return newFile_; }
    const std::string& GetPath() const { return path_; }

    // The open file's mark; none when it can't be read, or while a
    // transaction is open: the file does not show its changes yet.
    std::optional<MailDatabaseMark> Mark();

    double GetVersion();
    uint32_t GetUidValidity();
    // A UIDVALIDITY above every one given before (MailUidValidity): the
    // mailbox's UIDs no longer name what they named under its old name.
    void RenewUidValidity();
    int64_t GetUidNext();
    // `UidNext` becomes uid + 1.
    void SetUidNext(int64_t uid);
    int64_t CountMails();
    // 0 when no row has this file name.
    int64_t GetImapUid(const std::string& fileName);
    bool HasFile(const std::string& fileName);
    bool HasPopUidl(const std::string& uidl);
    // uid 0: nothing, false.
    bool DeleteMail(int64_t uid);
    bool SetFlags(int64_t uid, int64_t flags);
    // The row's flags as stored now; none when the row is gone.
    std::optional<int64_t> GetFlags(int64_t uid);
    // The UID and flags of every row whose UID lies from `first` to `last`, in UID order.
    std::vector<std::pair<int64_t, int64_t>> ListFlags(int64_t first, int64_t last);
    bool SetEnvelope(int64_t uid, const std::string& text);
    bool SetBody(int64_t uid, const std::string& text);
    bool SetBodyStructure(int64_t uid, const std::string& text);
    bool SetPopUidl(int64_t uid, const std::string& uidl, int64_t size);
    bool Vacuum();
    // An open transaction is rolled back first, unless it holds the
    // creation of the file (Open): that one goes on as the caller's.
    bool BeginTransaction();
    // False when no transaction is open.
    bool Commit();
    bool Rollback();
    // Appends one entry per row in UID order; answers the list's length.
    size_t ListMails(std::vector<MailListEntry>& list);
    // The same for at most `most` rows (-1: all) of UIDs above `uid`: a
    // large index read a part at a time.
    size_t ListMailsAfter(int64_t uid, int64_t most, std::vector<MailListEntry>& list);
    size_t ListMailsFull(std::vector<ImapMessageEntry>& list);
    // Adds a row under the next UID and moves `UidNext` past it in one step:
    // a failed insert leaves `UidNext` as it was, and no UID is given twice.
    // `uid` receives the new row's UID when given.
    bool AddMail(const std::string& fileName, const std::string& popUidl, int64_t size, int64_t date, int64_t flags,
                 int64_t* uid = nullptr);
    // The rows in order under consecutive UIDs, as AddMail one by one would
    // give them, with `UidNext` moved past the last once: for the many rows
    // of a sync, inside the caller's transaction. A row that can't be
    // inserted is left out, its UID going to the next; `failed` hears why.
    // Answers the UIDs of the rows added, in order. Throws when the
    // transaction itself fails.
    std::vector<int64_t> AddMails(const std::vector<NewMailRow>& rows,
                  const std::function<void(const NewMailRow&, const std::string&)>& failed);
    // The UIDs of the rows flagged \Recent, in order, with the flag taken
    // off them, inside the caller's transaction: the selecting session's
    // own view of which messages are recent. Throws like AddMails.
    std::vector<int64_t> TakeRecent();

    // The database lock of a daemon pass: made at its start, let go at its
    // end. An object keeps the lock it opened with, so a pass's end never
    // pulls it from under a worker still inside it. Used outside a pass
    // (tests, tools), a lock is made on first use.
    static void CreateLock();
    static void DeleteLock();
    // How long Open waits for a path held by another object.
    static std::chrono::milliseconds OpenWaitLimit();
    static void SetOpenWaitLimit(std::chrono::milliseconds limit);

private:
    // A statement prepared once and kept until Close, for those a large
    // mailbox runs once per row. `sql` is a literal: its address is the key.
    class SqliteStatement Kept(const char* sql);
    void FinalizeKept();
    [[noreturn]] void Fail(const char* message);
    void RequireOpen() const;
    // Runs statements without results, under the database lock.
    void Exec(const char* sql);
    void ExecLocked(const char* sql);
    int64_t QueryInt(const char* sql, const std::string* text = nullptr);
    bool UpdateText(const char* sql, int64_t uid, const std::string& text, bool asBlob);

    bool Register(const std::string& path);
    void Unregister();
    bool Prepare(bool created);
    bool RepairSystem(bool holdCreation);
    bool Migrate();
    bool MigrationStep(const char* const* statements, int checkpoint);
    bool MigrateFrom10();

    sqlite3* db_ = nullptr;
    bool newFile_ = false;
    std::string error_;
    bool transactionOpen_ = false;
    // The open transaction is the one that makes the file (Open).
    bool creationHeld_ = false;
    std::string path_;
    std::shared_ptr<MailDatabaseLock> lock_;
    std::unordered_map<const char*, sqlite3_stmt*> kept_;
};
