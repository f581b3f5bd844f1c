#pragma once
// The mail store that every mail service and job shares: numbered message,
// queue and spool files below [MAILPARAMETER] MailBaseDir, their unique ids,
// the look-ups of mail users and upstream accounts, and the synchronisation
// of a mailbox's index with its folder.
//
// Services derive CServerFunktion and jobs the scheduler's job classes; both
// also derive this class, which has no base, so no object ever holds two
// service bases. Every operation is static and keeps no state of its own
// besides the process-wide mail-store lock, so threads that are neither
// (the distribution thread) call them the same way.
#include "foundation/CStdFile.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CMailDatabase;

// The addresses of one outermost local delivery and of every delivery nested
// in it (forwards, blind copies, catch-alls), compared byte for byte: an
// address met again counts as delivered, which ends every routing cycle.
using DeliveryChain = std::vector<std::string>;

class CEmailBaseFunktion {
public:
    // ---- store files ----------------------------------------------------------

    // [MAILPARAMETER] MailBaseDir with "/" separators; empty when not set.
    static std::string MailBaseDir();
    // Serialises the choice of new file numbers and the index synchronisation.
    // Taken before the database lock whenever both are held.
    static std::mutex& MailStoreLock();

    // Chooses the next number in MailBaseDir + `subFolder` ("" for MailBaseDir
    // itself, "\\User1" for a mailbox) and, with `file`, creates the new file
    // open for reading and writing. The file carries the writing extension
    // until CompleteMailFile gives it its real one; `path` is its full path.
    // `inbound` picks "In_" names, else "Out_". Numbers follow the one handed
    // out last, round the range (MailFileNumbers): a deleted message's name
    // is not handed to the next message while sessions may still name it.
    // False when every number is taken, the folder is missing, or the file
    // can't be created.
    static bool CreateMailFile(std::unique_ptr<CStdFile>* file, const std::string& subFolder, std::string& path,
                               uint32_t& number, bool inbound);
    // A copy of the complete message file `sourceName` in the folder open as
    // `sourceFolderFd`, made in the store folder `folder` (as StoreFolder
    // gives it, open as `folderFd`) as a second name of the same file ("In_"
    // and the next number, with `extension`), never replacing a file;
    // `path` is the new name. Durable once its folder is flushed. False when
    // the link can't be made (another file system, no links there): the
    // caller copies instead. Safe because the store never writes a complete
    // file again: changes of a message go to its index row, and a file is
    // only ever deleted.
    static bool LinkMailFileAt(int sourceFolderFd, const std::string& sourceName, const std::string& folder,
                               int folderFd, const std::string& extension, std::string& path, uint32_t& number);
    // A file still under the writing extension whose name under `extension`
    // another process took since its number was chosen moves to the next
    // number whose both names are free; `path` becomes its new path. False,
    // logged in "Server.log", when it can't be moved.
    static bool RenumberWritingFile(std::string& path, const std::string& extension);
    // `path` ("…/In_00001.tmp") with `extension` in place of its own.
    static std::string WithExtension(const std::string& path, const std::string& extension);
    // The native folder MailBaseDir + `subFolder`; empty when MailBaseDir is
    // unset or the sub-folder would leave the store.
    static std::string StoreFolder(const std::string& subFolder);
    // Renames a written and flushed file of CreateMailFile to `extension`
    // without replacing anything; `path` becomes the new path. When another
    // process took the final name meanwhile, the file gets the next free
    // number instead (`number`, when given, receives it). False, logged in
    // "Server.log", when it can't be renamed; the file is then left as it was.
    static bool NameMailFile(std::string& path, const std::string& extension, uint32_t* number = nullptr);
    // Makes a file of CreateMailFile durable under `extension` ("mai", "inp"):
    // checks its writes, flushes it to disk, closes it, names it
    // (NameMailFile) and flushes the folder. `path` becomes the new path. On
    // any failure, logged in "Server.log", the file is deleted and the answer
    // is false: the mail is then not stored and must not be acknowledged.
    static bool CompleteMailFile(CStdFile& file, std::string& path, const std::string& extension,
                                 uint32_t* number = nullptr);

    // The unique id "<hash>.<seconds>@Ixta-Server" of the message in `file`
    // (its first 4096 bytes); the file is left at its start.
    static void MakeUidl(CStdFile& file, std::string& uidl);
    // The same id of the file open as `fd`, whose position it leaves alone:
    // for a file opened just for it, which needs no seek back.
    static std::string MakeUidlOf(int fd);
    // The same id of the file at `path` (of no bytes when it can't be opened).
    static std::string MakeUidlOfPath(const std::string& path);
    // The same id of message bytes in memory (IMAP APPEND). Ids are unique
    // within the process, also for equal heads in the same second.
    static std::string MakeUidl(const void* data, size_t length);
    // The ELF (PJW) hash over signed characters.
    static uint32_t ElfHash(const void* data, size_t length);

    // Gives the file the extension, never replacing a file; 3 tries 500 ms
    // apart. True when the file now has the new extension.
    static bool RenameWithRetry(const std::string& path, const std::string& extension);
    // Deletes the file, 5 tries 1000 ms apart. False when it was deleted,
    // true when it could not be (also when it is missing).
    static bool RemoveWithRetry(const std::string& path);
    // True when some line of the file begins with "X-FORWARD-IXTA-SERVER: ".
    static bool HasForwardMarker(const std::string& path);

    // ---- users and addresses ------------------------------------------------------

    // Some [MAILUSER] entry has this address.
    static bool IsMailUserAddress(const std::string& address);
    // The login check of the POP3 and IMAP servers: login name and password
    // of a [MAILUSER] entry, both exact; the password is compared in constant
    // time. `folder` becomes "\\" + the entry's key.
    static bool AuthenticateMailUser(const std::string& login, const std::string& password, std::string& folder);
    // The challenge logins (APOP, CRAM-MD5): `expected` makes the digest a
    // password would give, which is compared with `digest` in constant time
    // for each [MAILUSER] entry of that login name, in file order.
    enum class DigestLogin { kAccepted, kWrongDigest, kUnknownUser };
    static DigestLogin AuthenticateMailUserDigest(const std::string& login,
                                                  const std::function<std::string(const std::string&)>& expected,
                                                  const std::string& digest, std::string& folder);
    // Mail to the address stays here (own mailbox with SendLocal, or a
    // catch-all). A [MAILALIAS] key is replaced by its value in `address`.
    static bool IsLocalRecipient(std::string& address);
    // No [MAILUSER] entry of this address names an upstream SMTP server.
    static bool HasNoSmtpServer(const std::string& address);
    // The upstream SMTP server of a sender. `port` is written only when the
    // host item names one.
    static bool GetSenderSmtpServer(const std::string& sender, std::string& host, std::string& serverKey, uint16_t& port,
                                    int32_t& mode, int32_t& tlsMode, uint8_t& noCramMd5);
    // The POP3 account to log in with before sending through an [SMTPSERVER]
    // entry of mode 1; outputs the entries don't give keep the caller's values.
    static bool GetPopBeforeSmtpAccount(const std::string& serverKey, std::string& host, uint16_t& port,
                                        std::string& user, std::string& password, int32_t& pause, uint8_t& tls,
                                        int32_t& loginMethod);
    // Reduces a command argument ("<a@b> SIZE=100") or, with `loose`, a header
    // text to the bare address; `size` receives a "SIZE=" number when given.
    static bool ExtractAddress(std::string& text, int32_t* size, bool loose);
    // The bare address of the message's "Reply-To:" header, else of its "From:".
    static bool GetReplyAddress(const std::string& path, std::string& address);

    // ---- local delivery -------------------------------------------------------------

    // Puts the message file (only read; the caller deletes it or renames it by
    // the answer) into the mailbox of `recipient` after its alias, forwarding,
    // blind copies, mailbox program and catch-all. `chain` is null for every
    // caller; nested deliveries pass theirs. `writeUidl` gives the copy a new
    // "X-UIDL-IXTA-SERVER: " line, else a line the message carries names its
    // row. `distribution` lets the distribution program take a recipient no
    // mailbox takes. `requestedAddress` is set only by the catch-all for its
    // nested call. True once a copy is durable (file and row), a program took
    // the message, a forward moved it, or the address was already in the chain.
    static bool DeliverLocal(const std::string& messagePath, const std::string& recipient, DeliveryChain* chain,
                             bool writeUidl, bool distribution, const std::string& requestedAddress = {});
    // Appends the addresses a name stands for: the members of a
    // [MAILUSERGROUP] group (mailbox keys only, not nested), the address of a
    // [MAILUSER] key, or the name itself.
    static void ExpandRecipient(const std::string& name, std::vector<std::string>& addresses);
    // Appends the [BCCRECIVE] copies of an address: mailbox keys become their
    // addresses, groups are followed (nested ones too, each once), anything
    // else is a plain address.
    static void AddBccRecipients(const std::string& address, std::vector<std::string>& addresses);
    // Queues a forwarded copy of the message to `target` with `sender` as its
    // envelope sender and the forward marker, durably as "Out_NNNNN.mai". The
    // message's own envelope lines are never copied.
    static bool QueueForwardCopy(const std::string& sender, const std::string& target, const std::string& messagePath);
    // Mails a notice of the server to a local recipient, with the message
    // `attachmentPath` attached when it is not empty. True when delivered; an
    // undeliverable notice is logged and deleted.
    static bool DeliverNoticeMail(const std::string& recipient, const std::string& subject, const std::string& text,
                                  const std::string& attachmentPath);
    // Runs a mail user program for one message and waits for it (60 s at
    // most). True only when it ended in time with `expectedExitCode` and
    // `take` is set: the program has taken the message.
    static bool RunMailProgram(const std::string& commandLine, const std::string& messagePath,
                               const std::string& address, bool take, int32_t expectedExitCode);
    // How long a mail user program may run (60 s unless a test shortens it).
    static void SetMailProgramTimeLimit(std::chrono::milliseconds limit);

    // ---- index --------------------------------------------------------------------

    // Brings the open index of the mailbox folder in line with its "In_*.mai"
    // files: rows for new files, none for missing ones, in one transaction
    // and under the mail-store lock. Failures are logged, never thrown.
    // With `takenRecent`, the same transaction takes \Recent off the rows
    // (CMailDatabase::TakeRecent) and their UIDs go there once committed;
    // it stays empty when the commit failed.
    static void SyncMailDatabase(const std::string& folder, CMailDatabase& database,
                                 std::vector<int64_t>* takenRecent = nullptr);

protected:
    CEmailBaseFunktion() = default;
    ~CEmailBaseFunktion() = default;
};
