// The selected mailbox and the commands that change messages: SELECT,
// EXAMINE, STATUS, CLOSE, EXPUNGE, COPY and APPEND.
#include "mailbox/CImapServer.h"

#include "foundation/CLogFile.h"
#include "mail/CMailDatabase.h"
#include "mailbox/ImapAppendRun.h"
#include "mailbox/ImapCopyRun.h"
#include "mailbox/ImapExpungeRun.h"
#include "mailbox/ImapFolders.h"
#include "mailbox/ImapKeywords.h"
#include "mailbox/ImapMailboxHolds.h"
#include "mailbox/ImapMailboxSnapshots.h"
#include "mailbox/ImapParseContext.h"
#include "mailbox/ImapSelectRun.h"
#include "mailbox/ModifiedUtf7.h"
#include "platform/Clocks.h"
#include "platform/FileSystem.h"
#include "server/CConnection.h"
#include "server/CServer.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace {

// Maps mailbox names to folders, reads each folder's Mail3.db into message snapshots, and turns
// client commands on them into replies or runs. A session's loginLevel is 1 once logged in and 2
// while a mailbox is selected. SelectMailbox drops the old selection and starts a run, and
// AnswerSelect fills in the session and raises the level to 2. Expunge, copy and append are
// prepared here, then handed over as session.run with the state set to kRunning. Where a target
// folder is involved, a hold on it is taken first and kept by the run. ReportChanges compares the
// session's list with a newer snapshot to tell the client what changed.
constexpr int64_t kRecent = ImapMessageEntry::kRecentFlag;
constexpr const char* kNoAccess = " NO can't _access mailbox\r\n";

// The format must contain exactly one %llu, which the cast matches on every platform. snprintf
// cuts the text at 95 characters, so this suits short response lines and not ones that carry names
// or flag lists.
std::string Format(const char* format, uint64_t number) {
    char text[96];
    std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(number));
    return text;
}

// The format needs one %s for the text, which is a path at some callers and an exception message
// at others.
void LogDatabaseError(const char* format, const std::string& text) {
    CServer::LogRepeatedFailure("CImapServer", CLogFile::TextLine(format, text.c_str()));
}

// The flags a STORE keeps: new keywords ("\\*") only while the registry has
// room for one; once it is full, the keywords it holds by name.
std::string PermanentFlags() {
    // Starts with the fixed flags, which are permanent whether or not the keyword registry has
    // room.
    std::string flags = "\\Answered \\Flagged \\Deleted \\Seen \\Draft $MDNSent $Redirected $Forwarded";
    if (ImapKeywords::HasRoom()) return flags + " \\*";
    for (const std::string& keyword : ImapKeywords::Registered()) flags += " " + keyword;
    return flags;
}

} // namespace

// Yields nullopt both for a name that cannot be mapped and for a folder that is not found. INBOX
// becomes the empty relative path, which stands for the user's own root folder. The result is
// built from what Find returned, not from the name as the client typed it.
std::optional<std::string> CImapServer::MailboxFolder(const ImapSession& session, const std::string& name) const {
    std::string relative;
    if (!ImapFolders::MapName(name, relative)) return std::nullopt;
    if (ImapFolders::IsInbox(relative)) relative.clear();
    ImapFolders folders = Folders(session);
    const auto found = folders.Find(relative);
    if (!found) return std::nullopt;
    return folders.FullPath(*found);
}

// Syncs the folder's index unless the caller says that is already done, then takes a snapshot.
// With keepRecent the sync gets no list to fill and the rows keep \Recent, which is what polling
// and IDLE need, as they must not use up the flag. Returns null if the database cannot be opened
// or read; PollMailbox then reports nothing and StartIdle answers NO.
std::shared_ptr<const ImapMailboxSnapshot> CImapServer::RefreshMailbox(const std::string& folder, bool keepRecent,
                                                                       bool synced) {
    CMailDatabase database;
    const std::string path = folder + "/Mail3.db";
    if (!database.Open(path)) {
        LogDatabaseError("Error opening Maildatabase(2): %s:", path);
        return nullptr;
    }
    // \Recent goes from the rows in the sync's own commit: the next session
    // to select the mailbox does not see these messages as recent.
    std::vector<int64_t> taken;
    if (!synced) SyncMailDatabase(folder, database, keepRecent ? nullptr : &taken);
    return Snapshot(database, keepRecent ? nullptr : &taken);
}

// A null taken gives the shared snapshot as it is. Otherwise WithRecent makes a variant for the
// session that took \Recent from the rows, since the rows themselves no longer show it. A database
// error is logged and becomes a null result, so callers need no catch of their own.
std::shared_ptr<const ImapMailboxSnapshot> CImapServer::Snapshot(CMailDatabase& database,
                                                                 const std::vector<int64_t>* taken) {
    std::shared_ptr<const ImapMailboxSnapshot> snapshot;
    try {
        snapshot = ImapMailboxSnapshots::Shared().Take(database);
    } catch (const MailDatabaseError& error) {
        LogDatabaseError("Error in getting emaildata from Maildatabase: %s:", error.what());
        return nullptr;
    }
    return taken ? ImapMailboxSnapshots::WithRecent(snapshot, *taken, database.GetPath()) : snapshot;
}

// An empty result means there is nothing to tell the client: no mailbox is watched, the refresh
// failed, or nothing changed.
std::string CImapServer::PollMailbox(ImapSession& session) {
    if (session.mailboxPath.empty()) return {};
    return ReportChanges(session, RefreshMailbox(session.mailboxPath, true));
}

// Walks the old and new lists side by side by UID and writes the untagged responses that bring the
// client up to date. This relies on both lists having the same UID order with new messages at the
// end: an old entry that does not match the current new one counts as expunged. With old UIDs 5,
// 7, 9 and new 5, 9, 12, UID 7 gives "* 2 EXPUNGE", UID 9 matches as message 2, and "* 3 EXISTS"
// follows.
std::string CImapServer::ReportChanges(ImapSession& session, const std::shared_ptr<const ImapMailboxSnapshot>& fresh) {
    // If the session already holds this very snapshot there is nothing to compare.
    if (!fresh || session.messages.Shares(fresh)) return {};
    const ImapMessageList::Entries& old = session.messages.View();
    const ImapMessageList::Entries& now = fresh->messages;
    std::string report;
    // Entries whose \Recent differs from the row's: the session keeps its own.
    std::vector<std::pair<size_t, int64_t>> ownFlags;
    size_t j = 0;
    // The client renumbers after each EXPUNGE line, so later numbers must be lowered by those
    // already reported. In the example above UID 9 has i = 2 and expunged = 1, hence number 2 - 1
    // + 1 = 2.
    uint64_t expunged = 0;
    for (size_t i = 0; i < old.size(); ++i) {
        if (j < now.size() && old[i].ImapUid == now[j].ImapUid) {
            // \Recent stays as this session first saw it.
            const int64_t flags = (now[j].Flags & ~kRecent) | (old[i].Flags & kRecent);
            if (flags != now[j].Flags) ownFlags.emplace_back(j, flags);
            // Compared with the merged flags, so a difference in \Recent alone sends no FETCH.
            if (old[i].Flags != flags)
                report += Format("* %llu FETCH (FLAGS (", i - expunged + 1) +
                          FlagNames(static_cast<uint64_t>(flags)) + "))\r\n";
            ++j;
        } else {
            report += Format("* %llu EXPUNGE\r\n", i - expunged + 1);
            ++expunged;
        }
    }
    if (!report.empty() || old.size() != now.size()) report += Format("* %llu EXISTS\r\n", now.size());
    // This replaces the list that old refers to, so the report has to be complete before it.
    session.messages.Share(fresh);
    if (!ownFlags.empty()) {
        // The snapshot may be shared with other sessions, so the session gets a list of its own
        // before flags are written. The indexes were taken from the new list and still fit it.
        // When no flag differs, the list stays shared.
        ImapMessageList::Entries& list = session.messages.Own();
        for (const auto& [index, flags] : ownFlags) list[index].Flags = flags;
    }
    return report;
}

// Tells whether the selected mailbox was deleted or replaced by another of the same name. A
// missing file means lost, and an unchanged stamp means not lost without opening the database.
// After a change the UIDVALIDITY decides: a different value means the UIDs the client knows no
// longer apply. If the database cannot be opened or read, the mailbox is not reported lost.
bool CImapServer::SelectedMailboxLost(ImapSession& session) {
    if (session.loginLevel != 2) return false;
    const std::string path = session.mailboxPath + "/Mail3.db";
    const std::optional<platform::FileStamp> stamp = platform::StampOf(path);
    if (!stamp) return true;
    if (stamp == session.indexStamp) return false;
    // Written since: by anyone, or made anew under the same name.
    CMailDatabase database;
    if (!database.Open(path)) return false;
    try {
        if (database.GetUidValidity() != session.uidValidity) return true;
    } catch (const MailDatabaseError& error) {
        LogDatabaseError("Error in getting emaildata from Maildatabase: %s:", error.what());
        return false;
    }
    database.Close();
    // Remembering the new stamp lets the next call stop at the comparison above until the file
    // changes again.
    session.indexStamp = platform::StampOf(path);
    return false;
}

void CImapServer::SelectMailbox(ImapSession& session, std::string& reply, const std::string& name, bool readOnly) {
    // Whatever happens, the mailbox selected before is no longer.
    session.loginLevel = 1;
    session.messages.clear();
    session.mailboxPath.clear();
    const auto folder = MailboxFolder(session, name);
    // An unknown name is passed on as an empty path. The dereference of folder further down relies
    // on such a path yielding no hold.
    ImapMailboxHolds::Hold hold = ImapMailboxHolds::Take(folder.value_or(std::string()), &session);
    if (!hold) {
        reply = session.tag + kNoAccess;
        return;
    }
    session.run = std::make_unique<ImapSelectRun>(*folder, readOnly, SliceMessages(MailIndexSync::kSliceItems));
    // The run owns the hold from here, so it outlasts this method. No reply is set, as the answer
    // comes from the run.
    session.run->Keep(std::move(hold));
    session.state = ImapSession::kRunning;
}

// Builds the SELECT or EXAMINE answer once the sync is done. The session's fields change only
// after a snapshot was obtained; on failure it stays at level 1 with no mailbox selected.
std::string CImapServer::AnswerSelect(ImapSession& session, const std::string& folder, bool readOnly,
                                      const std::vector<int64_t>& taken) {
    CMailDatabase database;
    // Zero doubles as the failure mark: if reading it throws, validity stays 0 and no snapshot is
    // taken.
    uint32_t validity = 0;
    std::shared_ptr<const ImapMailboxSnapshot> snapshot;
    // A folder whose index could not be made by its sync gets it now.
    if (database.Open(folder + "/Mail3.db", true)) {
        try {
            validity = database.GetUidValidity();
        } catch (const MailDatabaseError& error) {
            LogDatabaseError("Error in getting emaildata from Maildatabase: %s:", error.what());
        }
        // EXAMINE passes no list, as it must not take \Recent away from the mailbox.
        if (validity != 0) snapshot = Snapshot(database, readOnly ? nullptr : &taken);
    }
    if (!snapshot) return session.tag + kNoAccess;
    session.messages.Share(snapshot);
    const MailboxCounts& counts = snapshot->counts;
    std::string reply = Format("* %llu EXISTS\r\n", counts.exists) + Format("* %llu RECENT\r\n", counts.recent);
    // The UNSEEN line is left out when all messages are seen, because there is then no first
    // unseen number to give.
    if (counts.unseen != 0) {
        const std::string first = std::to_string(counts.firstUnseen);
        reply += "* OK [UNSEEN " + first + "] Message " + first + " is first unseen\r\n";
    }
    reply += Format("* OK [UIDVALIDITY %llu] UIDs valid\r\n", validity);
    reply += Format("* OK [UIDNEXT %llu] Predicted next UID\r\n", counts.nextUid);
    reply += "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\Recent $MDNSent $Redirected $Forwarded)\r\n";
    reply += "* OK [PERMANENTFLAGS (" + PermanentFlags() + ")] Limited\r\n";
    reply += session.tag +
             (readOnly ? " OK [READ-ONLY] EXAMINE completed\r\n" : " OK [READ-WRITE] SELECT completed\r\n");
    session.counts = counts;
    session.readOnly = readOnly;
    session.mailboxPath = folder;
    // The validity and the stamp are the baseline that SelectedMailboxLost compares with later.
    session.uidValidity = validity;
    session.indexStamp = platform::StampOf(folder + "/Mail3.db");
    session.loginLevel = 2;
    return reply;
}

// Answers from the index as it stands, without a sync and without touching the session's
// selection, so it works with or without a selected mailbox. items is a bit mask: 5 is 1 + 4 and
// gives MESSAGES and UIDNEXT.
void CImapServer::Status(ImapParseContext& context, const std::string& name, uint32_t items) {
    ImapSession& session = *context.session;
    std::string& reply = context.reply;
    if (session.loginLevel < 1) {
        reply = session.tag + kBadSequence;
        return;
    }
    const auto folder = MailboxFolder(session, name);
    CMailDatabase database;
    if (!folder || !database.Open(*folder + "/Mail3.db")) {
        reply = session.tag + " NO - status failure: Can't open index\r\n";
        return;
    }
    std::string shown = name;
    // Decoding and encoding again brings the name to one regular spelling, whichever the client
    // used.
    DecodeModifiedUtf7(shown);
    EncodeModifiedUtf7(shown);
    std::string quoted;
    // Quotes and backslashes would end or distort the quoted string, so each gets a backslash in
    // front.
    for (char c : shown) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    std::string values;
    try {
        const MailboxCounts counts = ImapMailboxSnapshots::Shared().Take(database)->counts;
        const auto add = [&](const char* word, uint64_t value) {
            if (!values.empty()) values += ' ';
            values += word + std::to_string(value);
        };
        if (items & 1) add("MESSAGES ", counts.exists);
        if (items & 2) add("RECENT ", counts.recent);
        if (items & 4) add("UIDNEXT ", counts.nextUid);
        if (items & 8) add("UIDVALIDITY ", database.GetUidValidity());
        if (items & 16) add("UNSEEN ", counts.unseen);
    } catch (const MailDatabaseError& error) {
        LogDatabaseError("Error on getting emaildata from Maildatabase: %s:", error.what());
    }
    reply = "* STATUS \"" + quoted + "\" (" + values + ")\r\n" + session.tag + " OK STATUS completed\r\n";
}

// The removal runs in slices, one per step (ImapExpungeRun); the answer
// goes out with the last. A read-only mailbox removes nothing: EXPUNGE
// says so, CLOSE just closes it.
void CImapServer::RemoveDeleted(ImapSession& session, std::string& reply, bool report) {
    // report is true for EXPUNGE and false for CLOSE, and the run receives its opposite as the
    // sign to close the mailbox.
    if (!session.readOnly) {
        session.run = std::make_unique<ImapExpungeRun>(!report, session.tag,
                                                       SliceMessages(ImapExpungeRun::kSliceMessages));
        session.state = ImapSession::kRunning;
        return;
    }
    if (report) {
        reply = session.tag + " NO [READ-ONLY] mailbox is read-only, nothing expunged\r\n";
        return;
    }
    reply = session.tag + " OK CLOSE completed\r\n";
    session.loginLevel = 1;
    session.messages.clear();
    session.mailboxPath.clear();
}

// The copies are made in slices, one per step (ImapCopyRun); the answer
// goes out with the last. Every copy is durable before the OK, and a crash
// at any point leaves the target with all of the copy or none of it. On any
// failure nothing of the copy is kept. [TRYCREATE] only when the target
// mailbox does not exist: a client answers it with CREATE.
void CImapServer::CopyMessages(ImapParseContext& context, ImapSession& session, const std::string& name) {
    // With no messages to copy the answer is OK before the target is looked up, so even a missing
    // target gets no error.
    if (context.messages.empty()) {
        context.reply = session.tag + (context.uid ? " OK UID COPY completed\r\n" : " OK COPY completed\r\n");
        return;
    }
    const auto folder = MailboxFolder(session, name);
    ImapMailboxHolds::Hold hold = ImapMailboxHolds::Take(folder.value_or(std::string()), &session);
    if (!hold) {
        context.reply = session.tag + " NO [TRYCREATE] copy to that mailbox failed\r\n";
        return;
    }
    CMailDatabase database;
    // Opened only to find out early whether the target's index is usable, and closed again before
    // the run starts.
    if (!database.Open(*folder + "/Mail3.db")) {
        context.reply = session.tag + " NO [UNAVAILABLE] copy to that mailbox failed\r\n";
        return;
    }
    database.Close();
    std::vector<size_t> positions;
    positions.reserve(context.messages.size());
    // The run works in later steps, so it gets positions in place of the entry pointers of this
    // command. Sequence numbers start at 1 and positions at 0.
    for (const ImapMessageEntry* entry : context.messages) positions.push_back(context.SequenceNumber(entry) - 1);
    // The substr cuts the mail base directory off the front: with a base of "/mail", "/mail/a/b"
    // becomes "/a/b". It requires that the folder lies below that base.
    session.run = std::make_unique<ImapCopyRun>(std::move(positions), *folder, folder->substr(MailBaseDir().size()),
                                                context.uid, session.tag, SliceMessages(ImapCopyRun::kSliceMessages));
    session.run->Keep(std::move(hold));
    session.state = ImapSession::kRunning;
}

void CImapServer::AppendMessage(ImapParseContext& context, ImapSession& session, const std::string& name,
                                uint64_t flags, const std::string& date) {
    const auto folder = MailboxFolder(session, name);
    ImapMailboxHolds::Hold hold = ImapMailboxHolds::Take(folder.value_or(std::string()), &session);
    if (!hold) {
        context.reply = session.tag + " NO [TRYCREATE] append error: can't append to that mailbox.\r\n";
        return;
    }
    // Checked before anything is moved out of the context; the run later takes front() as the
    // message text.
    if (context.strings.empty() || context.strings.front().empty()) {
        context.reply = session.tag + " NO append error: can't append message with 0 bytes.\r\n";
        return;
    }
    std::time_t when = 0;
    // A missing or unreadable date does not fail the command; the message then gets the current
    // time.
    if (date.empty() || !ParseDateTime(date, when)) when = platform::WallSeconds();
    // The message text and the keyword names are moved, not copied, so the context no longer holds
    // them afterwards.
    session.run = std::make_unique<ImapAppendRun>(*folder, folder->substr(MailBaseDir().size()),
                                                  std::move(context.strings.front()), flags,
                                                  std::move(context.keywordNames), static_cast<int64_t>(when),
                                                  session.tag);
    session.run->Keep(std::move(hold));
    session.state = ImapSession::kRunning;
}

void CImapServer::Copy(ImapParseContext& context, const std::string& name) {
    ImapSession& session = *context.session;
    if (session.loginLevel != 2) {
        context.reply = session.tag + kBadSequence;
        return;
    }
    CopyMessages(context, session, name);
}

void CImapServer::Append(ImapParseContext& context, const std::string& name, uint64_t flags,
                         const std::string& date) {
    ImapSession& session = *context.session;
    // Level 1 is enough, unlike for COPY: the message comes with the command and the target is
    // named in it, so no mailbox has to be selected.
    if (session.loginLevel < 1) {
        context.reply = session.tag + kBadSequence;
        return;
    }
    AppendMessage(context, session, name, flags, date);
}
