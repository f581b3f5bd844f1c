#pragma once
// What the fetch job remembers of upstream mailboxes, in two text files of
// MailBaseDir shared by all accounts (the administration pages edit them
// too, so their formats are fixed):
//   "Uidl.adb": "host user uniqueid dd.mm.yyyy" per message an account keeps
//               on its server, dated the day the message was first fetched;
//   "Uidl.tmp": "host user uniqueid" per message of a delete-at-once account
//               that was received, or due for deletion, in a fetch that
//               failed before the server committed its deletions.
// Lines end with CR LF. Both files are only ever replaced whole (written
// beside, flushed, renamed), so a crash leaves the old or the new file.
//
// A message is recorded only after it was stored durably: the decisions are
// taken when the UIDL list arrives, the records written when the fetch ends.
// A fetch killed on the way thus leaves the records as they were, and its
// messages are fetched again rather than lost.
#include "mail/PopMessageEntry.h"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

class UidlStore {
public:
    using Clock = std::function<std::time_t()>;

    // `folder` is MailBaseDir; the account key is host (without port) and
    // user, compared exactly.
    UidlStore(std::string folder, std::string host, std::string user, int keepDays, Clock now = {});

    // Keep days 0 or more, when the UIDL list is in: a recorded message is
    // kept, or due for deletion once more than keepDays × 24 h lie between
    // the midnight of its date and now; any other message is fetched. False
    // when "Uidl.adb" exists but can't be read: the file stays untouched and
    // the account is skipped this time (deciding without it would fetch every
    // message again, and rewriting it would drop every account's records).
    bool UpdateUidlDatabase(std::vector<PopMessageEntry>& entries);
    // Keep days 0 or more, at the end of a fetch that decided its messages:
    // rewrites the account's records from the entries. Kept and received
    // messages (state 3) keep or get their date; records of messages gone
    // from the server disappear. After a failure, messages due for deletion
    // stay recorded a year back, so the next fetch deletes them.
    void WriteUidlDatabase(const std::vector<PopMessageEntry>& entries, bool failure);
    // Drops the account's record of one id (spam left on the server is
    // judged again next time). Nothing for keep days below 0.
    bool RemoveUidlRecord(const std::string& uniqueId);
    // Keep days below 0, when the UIDL list is in: every message is fetched,
    // except those listed in "Uidl.tmp", which are deleted; their lines go.
    void ApplyReceivedUidls(std::vector<PopMessageEntry>& entries);
    // Keep days below 0, after a failed fetch: adds to "Uidl.tmp" the
    // messages stored in full and those due for deletion (state 2), so the
    // next fetch deletes them without fetching them again.
    void SaveUidlFromResivedMails(const std::vector<PopMessageEntry>& entries);

    static std::string FormatDate(const std::tm& local);

private:
    enum class Read { kMissing, kRead, kUnreadable };
    Read ReadLines(const std::string& path, std::vector<std::string>& lines) const;
    bool Replace(const std::string& path, const std::string& content) const;
    bool IsAccountLine(const std::string& line) const;
    std::string RecordLine(const std::string& uniqueId, const std::string& date) const;
    bool IsOverdue(const std::string& date, std::time_t now) const;
    std::string Today(int yearsBack = 0) const;

    std::string m_Folder;
    std::string m_Host;
    std::string m_User;
    int m_KeepDays;
    Clock m_Now;
};
