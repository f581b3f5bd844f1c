// Keeps a mailbox's index in line with the "In_*.mai" files of its folder.
#include "mail/CEmailBaseFunktion.h"

#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "mail/CMailDatabase.h"
#include "mail/MailFileBatch.h"
#include "mail/MailFileRemoval.h"
#include "mail/MailFileNumbers.h"
#include "mail/MailFolderLeftovers.h"
#include "mail/MessageHead.h"
#include "platform/Clocks.h"
#include "platform/FileSystem.h"
#include "platform/FolderSearch.h"
#include "platform/UniqueFd.h"
#include "server/CServerFunktion.h"
#include "server/CServer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char* kUidlLine = "X-UIDL-IXTA-SERVER: ";
constexpr uint32_t kLinePiece = 4096;
// A "Received:" header longer than this is cut: only its date at the end is
// wanted, and a folded header must not grow without bound.
constexpr size_t kMaxReceived = 64 * 1024;

struct HeaderFacts {
    std::string uidl;
    std::string received;
    bool hasReceived = false;
};

// The first id line and the first "Received:" header (unfolded) of a
// message; the header is read no further once both are found.
HeaderFacts ReadHeaderFacts(MessageHead& file) {
    HeaderFacts facts;
    bool hasUidl = false;
    std::string line;
    bool lineStart = true;
    while (!(hasUidl && facts.hasReceived) && !file.IsEof()) {
        file.ReadLine(line, kLinePiece);
        const bool startsLine = lineStart;
        lineStart = file.IsLineComplete();
        if (!startsLine) continue;
        if (line.empty()) break;
        if (!hasUidl && line.compare(0, 20, kUidlLine) == 0) {
            facts.uidl = line.substr(20);
            hasUidl = true;
        } else if (!facts.hasReceived && StrCompareNoCase(line, "Received:") == 0) {
            facts.received = line;
            facts.hasReceived = true;
            while (lineStart && (file.PeekChar() == ' ' || file.PeekChar() == '\t')) {
                file.ReadLine(line, kLinePiece);
                lineStart = file.IsLineComplete();
                if (facts.received.size() < kMaxReceived) facts.received += line;
            }
        }
    }
    return facts;
}

// The date at the "Received:" header's end; nothing when there is none
// (the message then takes its file's creation time).
std::optional<int64_t> ReceivedDate(const HeaderFacts& facts) {
    const size_t semicolon = facts.received.rfind(';');
    std::time_t time = 0;
    if (facts.hasReceived && semicolon != std::string::npos &&
        CServerFunktion::ParseDateTime(facts.received.substr(semicolon + 1), time))
        return time;
    return std::nullopt;
}

// Opens the message files of one folder for reading their heads.
// Indexing a message is no reading of it: its access time stays as it is,
// and the first read of a newly delivered file does not write its inode
// back. The kernel allows that only to the files' owner; for other files
// the folder's messages are opened the plain way.
class MessageOpener {
public:
    explicit MessageOpener(int folderFd) : folderFd_(folderFd) {}

    platform::UniqueFd Open(const std::string& name) {
        // Non-blocking: a FIFO under a message's name can't hang the sync.
        constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
        if (keepAccessTime_) {
            platform::UniqueFd file(::openat(folderFd_, name.c_str(), kFlags | O_NOATIME));
            if (file || errno != EPERM) return file;
            keepAccessTime_ = false;
        }
        return platform::UniqueFd(::openat(folderFd_, name.c_str(), kFlags));
    }

private:
    int folderFd_;
    bool keepAccessTime_ = true;
};

// The row of a new message file, which takes the entry's name; false when
// the file can't be read now: it gets its row at a later run. The file is
// opened through `opener` and its head read into `head`.
bool ReadNewRow(MessageOpener& opener, const std::string& folder, platform::FolderEntry& file, MessageHead& head,
                std::vector<NewMailRow>& rows) {
    if (file.isFolder) return true;
    const platform::UniqueFd message = opener.Open(file.name);
    // A name the listing could not tell from a folder (a link to one) is no
    // message, and no failure either.
    if (!message) return platform::DescribeEntry(folder, file) && file.isFolder;
    // Reading anything but a regular file fails at once or ends it (the
    // descriptor does not block): the kind is made sure of below.
    head.Start(message.get());
    HeaderFacts facts = ReadHeaderFacts(head);
    const std::optional<int64_t> received = ReceivedDate(facts);
    const std::optional<uint64_t> wholeSize = head.WholeSize();
    if (file.isFile && wholeSize && received) {
        // A regular file by its listing, read to its end and dated by its
        // header: the file system has nothing to add.
        file.size = *wholeSize;
    } else {
        // Size, date and kind from the open file: its path is not walked a
        // second time.
        if (!platform::DescribeOpenEntry(message.get(), file)) return false;
        // A FIFO, socket or device under a message's name is no message
        // either: calling it a failure would make every later sync a whole one.
        if (!file.isFile) return true;
    }
    const int64_t date = received ? *received : file.created;
    // The whole file's size, as delivery stores it: what POP3 LIST and
    // IMAP RFC822.SIZE report must match what RETR and FETCH send.
    rows.push_back(NewMailRow{std::move(file.name), std::move(facts.uidl), static_cast<int64_t>(file.size), date, 32});
    return true;
}

// What stat tells of a mailbox folder and its index file. While it stays the
// same, no message file came or went and no row changed since it was taken:
// every name added, removed or renamed moves the folder's change times, every
// write of the index moves the file's.
struct FolderStamp {
    uint64_t folderInode = 0;
    int64_t modifiedSeconds = 0, changedSeconds = 0;
    uint32_t modifiedNanoseconds = 0, changedNanoseconds = 0;
    uint64_t indexInode = 0, indexSize = 0;
    int64_t indexSeconds = 0;
    uint32_t indexNanoseconds = 0;
    bool operator==(const FolderStamp&) const = default;
};

// A change in the same clock tick as the folder's last one would leave its
// time as it is: a stamp that close to now is not trusted. Times in whole
// seconds (no nanoseconds) come from coarse file systems and need more.
bool IsSettled(const statx_timestamp& modified) {
    const int64_t modifiedMs = static_cast<int64_t>(modified.tv_sec) * 1000 + modified.tv_nsec / 1000000;
    const int64_t ageMs = platform::WallMilliseconds() - modifiedMs;
    return ageMs > (modified.tv_nsec == 0 ? 3000 : 200);
}

// Nothing when the folder or its index can't be looked at, or the folder
// changed too recently to tell a later change from it.
std::optional<FolderStamp> StampOf(const std::string& folder, const std::string& indexPath) {
    struct statx dir{}, index{};
    if (statx(AT_FDCWD, folder.c_str(), 0, STATX_BASIC_STATS, &dir) != 0 || !IsSettled(dir.stx_mtime) ||
        statx(AT_FDCWD, indexPath.c_str(), 0, STATX_BASIC_STATS, &index) != 0)
        return std::nullopt;
    return FolderStamp{dir.stx_ino,          dir.stx_mtime.tv_sec,  dir.stx_ctime.tv_sec,
                       dir.stx_mtime.tv_nsec, dir.stx_ctime.tv_nsec, index.stx_ino,
                       index.stx_size,       index.stx_mtime.tv_sec, index.stx_mtime.tv_nsec};
}

// Sessions list the mailbox after this sync: no new message may take the
// name of a file or row they may hold, though the file be deleted later.
void NoteNumbersInUse(const std::string& folder, const std::vector<platform::FolderEntry>& files,
                      const std::vector<MailListEntry>& rows) {
    MailFileNumbers& numbers = MailFileNumbers::Of(folder, "In_");
    for (const platform::FolderEntry& file : files) numbers.NoteInUse(MailFileNumbers::NumberOf(file.name, "In_"));
    for (const MailListEntry& row : rows) numbers.NoteInUse(MailFileNumbers::NumberOf(row.FileName, "In_"));
}

// The stamp each folder had when its last complete sync began. Guarded by
// the mail-store lock; one entry per mailbox folder of the store.
struct SyncedFolder {
    FolderStamp stamp;
    // A SELECT found no row with \Recent at this stamp. \Recent comes only
    // with new rows, and new rows only with a change of the folder, so the
    // next SELECTs of the unchanged folder need not look through every row.
    bool noRecent = false;
};

std::unordered_map<std::string, SyncedFolder>& SyncedStamps() {
    static std::unordered_map<std::string, SyncedFolder> stamps;
    return stamps;
}

// What a listing of the folder finds to change in its index: rows for new
// files, the UIDs of rows whose file is gone; `complete` is false when a
// new file could not be read now (it gets its row at a later run).
struct FolderChanges {
    std::vector<NewMailRow> added;
    std::vector<int64_t> gone;
    bool complete = true;
};

// Nothing when the folder can't be read: that says nothing about its messages.
std::optional<FolderChanges> ListChanges(const std::string& folder, CMailDatabase& database) {
    std::vector<platform::FolderEntry> files;
    if (!platform::SearchFolder(folder, "In_*.mai", files, false)) {
        CServer::LogRepeatedFailure(
            "CEmailBaseFunktion",
            CLogFile::TextLine("Error sync Maildatabase: %s:", ("Folder not readable; " + folder).c_str()));
        return std::nullopt;
    }
    std::vector<MailListEntry> rows;
    database.ListMails(rows);
    NoteNumbersInUse(folder, files, rows);
    std::unordered_map<std::string, size_t> rowOf;
    for (size_t i = 0; i < rows.size(); ++i) rowOf.emplace(StrToLower(rows[i].FileName), i);
    std::vector<bool> kept(rows.size(), false);

    FolderChanges changes;
    const platform::UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A large batch is making its files under their final names: they are
    // its, not new mail, until its rows are in (MailFileBatch). New files
    // then wait for a later run.
    const bool batchRunning =
        folderFd && ::faccessat(folderFd.get(), MailFileBatch::kMarker, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
    MessageOpener opener(folderFd.get());
    MessageHead head;
    changes.added.reserve(files.size() > rows.size() ? files.size() - rows.size() : 0);
    for (platform::FolderEntry& file : files) {
        if (file.isFolder) continue;
        auto row = rowOf.find(StrToLower(file.name));
        if (row != rowOf.end()) {
            kept[row->second] = true;
            rowOf.erase(row);
            continue;
        }
        changes.complete =
            folderFd && !batchRunning && ReadNewRow(opener, folder, file, head, changes.added) && changes.complete;
    }
    // A row whose file is still under the writing extension was committed
    // by a batch that could not name its file: named now, it stays. A row
    // whose file a removal holds stays until that removal's commit.
    for (size_t i = 0; i < rows.size(); ++i)
        if (!kept[i] && !MailFolderLeftovers::NameCommitted(folderFd.get(), rows[i].FileName) &&
            !MailFileRemoval::HeldAt(folderFd.get(), rows[i].FileName))
            changes.gone.push_back(rows[i].ImapUid);
    return changes;
}

} // namespace

void CEmailBaseFunktion::SyncMailDatabase(const std::string& folderPath, CMailDatabase& database,
                                          std::vector<int64_t>* takenRecent) {
    if (takenRecent) takenRecent->clear();
    const std::string folder = platform::NativePath(folderPath);
    std::lock_guard<std::mutex> hold(MailStoreLock());
    // Taken before the listing, so a change during the sync shows next time.
    // Every commit of the index changes its file and, through the rollback
    // journal made and removed beside it, the folder: a stamp that stands
    // means no row came or went (an index in WAL mode would not show so).
    const std::optional<FolderStamp> stamp = StampOf(folder, database.GetPath());
    auto synced = SyncedStamps().find(folder);
    const bool unchanged = stamp && synced != SyncedStamps().end() && synced->second.stamp == *stamp;
    if (!unchanged && synced != SyncedStamps().end()) SyncedStamps().erase(synced);
    try {
        std::optional<FolderChanges> changes = unchanged ? std::nullopt : ListChanges(folder, database);
        if (!changes && (!takenRecent || (unchanged && synced->second.noRecent))) return;
        // One transaction, so one synced commit, for the new rows and the
        // \Recent a selecting session takes: a crash keeps both or neither.
        database.BeginTransaction();
        bool complete = changes.has_value();
        if (changes)
            for (int64_t uid : changes->gone) database.DeleteMail(uid);
        std::vector<int64_t> taken;
        if (takenRecent) taken = database.TakeRecent();
        if (changes) {
            complete = changes->complete;
            // A selecting session takes the new rows' \Recent at once: they go
            // in without it instead of being written a second time to clear it.
            if (takenRecent)
                for (NewMailRow& row : changes->added) row.flags &= ~ImapMessageEntry::kRecentFlag;
            // The new rows go in together: one UID look-up and one UidNext for all.
            const std::vector<int64_t> added =
                database.AddMails(changes->added, [&complete](const NewMailRow&, const std::string& message) {
                    CServer::LogRepeatedFailure(
                        "CEmailBaseFunktion",
                        CLogFile::TextLine("Error adding into Maildatabase (2): %s:", message.c_str()));
                    complete = false;
                });
            // Above every UID in the index before: `taken` stays in order.
            if (takenRecent) taken.insert(taken.end(), added.begin(), added.end());
        }
        if (!database.Commit()) return;
        if (complete && stamp) SyncedStamps().emplace(folder, SyncedFolder{*stamp});
        // Nothing was written: the stamp still stands, now with none to take.
        if (unchanged && taken.empty()) synced->second.noRecent = true;
        if (takenRecent) *takenRecent = std::move(taken);
    } catch (const MailDatabaseError& error) {
        CServer::LogRepeatedFailure("CEmailBaseFunktion",
                                    CLogFile::TextLine("Error sync Maildatabase: %s:", error.what()));
        // Whoever reads the index next reads what is committed, not half a sync.
        try {
            database.Rollback();
        } catch (const MailDatabaseError&) {
        }
    }
}
