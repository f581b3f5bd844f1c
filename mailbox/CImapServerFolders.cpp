// Mailboxes as folders: CREATE, DELETE, RENAME, SUBSCRIBE, UNSUBSCRIBE,
// LIST, XLIST and LSUB.
#include "mailbox/CImapServer.h"

#include "foundation/CLogFile.h"
#include "mail/CMailDatabase.h"
#include "mailbox/ImapFolders.h"
#include "mailbox/ImapMailboxHolds.h"
#include "mailbox/ImapParseContext.h"
#include "mailbox/ImapTokens.h"
#include "mailbox/ModifiedUtf7.h"
#include "platform/FileSystem.h"
#include "server/CServer.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

// A name as a quoted string of a reply, in modified UTF-7.
std::string QuotedName(std::string name) {
    EncodeModifiedUtf7(name);
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// A mailbox moved to another name, and those moved along below it, get a
// new UIDVALIDITY: the name may have had a mailbox before, whose UIDs a
// client kept under a value the moved one could have as well.
void RenewUidValidities(const std::string& folder) {
    std::error_code error;
    std::vector<std::string> indexes{folder + "/Mail3.db"};
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_directory(error) && !it->is_symlink(error)) indexes.push_back(it->path().string() + "/Mail3.db");
    for (const std::string& index : indexes) {
        // A mailbox without an index gets its value when the index is made.
        if (!platform::FileExists(index)) continue;
        CMailDatabase database;
        try {
            if (database.Open(index)) database.RenewUidValidity();
        } catch (const MailDatabaseError& error) {
            CServer::LogRepeatedFailure("CImapServer",
                                        CLogFile::TextLine("Error on updating Maildatabase: %s:", error.what()));
        }
    }
}

// The session's RENAME or DELETE of the folder `found` in `folders`, unless
// another session's command in slices works on it or below it
// (ImapMailboxHolds): the answer's text.
std::string ChangeFolder(const ImapSession& session, const ImapFolders& folders,
                         const std::optional<std::string>& found, const std::function<bool()>& change,
                         const char* done, const char* failed) {
    // INBOX is the user's folder itself; neither command moves it.
    if (!found || found->empty()) return failed;
    switch (ImapMailboxHolds::Changing(folders.FullPath(*found), &session, change)) {
    case ImapMailboxHolds::Change::kDone:
        return done;
    case ImapMailboxHolds::Change::kInUse:
        return " NO [INUSE] mailbox in use by a running command, try again later\r\n";
    case ImapMailboxHolds::Change::kFailed:
        break;
    }
    return failed;
}

} // namespace

ImapFolders CImapServer::Folders(const ImapSession& session) const {
    // Without a mail store no name leads anywhere.
    const std::string base = MailBaseDir();
    if (base.empty() || session.userFolder.size() < 2) return ImapFolders("");
    return ImapFolders(base + "/" + session.userFolder.substr(1));
}

void CImapServer::Mailbox(ImapParseContext& context, int command, const std::string& name) {
    using namespace imap_token;
    ImapSession& session = *context.session;
    if (session.loginLevel < 1) {
        context.reply = session.tag + kBadSequence;
        return;
    }
    if (command == kSelect || command == kExamine)
        SelectMailbox(session, context.reply, name, command == kExamine);
    else
        FolderCommand(session, context.reply, command, name);
}

void CImapServer::FolderCommand(ImapSession& session, std::string& reply, int command, const std::string& name) {
    using namespace imap_token;
    ImapFolders folders = Folders(session);
    std::string relative;
    const bool valid = ImapFolders::MapName(name, relative);
    switch (command) {
    case kCreate:
        reply = session.tag + (valid && folders.Create(relative) ? " OK CREATE completed\r\n"
                                                                  : " NO could not create Mailbox\r\n");
        return;
    case kDelete: {
        // The selected mailbox can't go from under its session.
        const auto found = valid ? folders.Find(relative) : std::nullopt;
        const bool selected = found && session.loginLevel == 2 && folders.FullPath(*found) == session.mailboxPath;
        reply = session.tag + ChangeFolder(session, folders, selected ? std::nullopt : found,
                                           [&] { return folders.Delete(relative); }, " OK DELETE completed\r\n",
                                           " NO could not delete Mailbox\r\n");
        return;
    }
    case kSubscribe:
    case kUnsubscribe:
        if (valid && !ImapFolders::IsInbox(relative)) folders.SetSubscribed(relative, command == kSubscribe);
        reply = session.tag + (command == kSubscribe ? " OK SUBSCRIBE completed\r\n" : " OK UNSUBSCRIBE completed\r\n");
        return;
    default:
        return;
    }
}

void CImapServer::Rename(ImapParseContext& context, const std::string& from, const std::string& to) {
    ImapSession& session = *context.session;
    if (session.loginLevel < 1) {
        context.reply = session.tag + kBadSequence;
        return;
    }
    ImapFolders folders = Folders(session);
    std::string source, target;
    const bool named = ImapFolders::MapName(from, source) && ImapFolders::MapName(to, target);
    const auto rename = [&] {
        if (!folders.Rename(source, target)) return false;
        if (const auto moved = folders.Find(target)) RenewUidValidities(folders.FullPath(*moved));
        return true;
    };
    context.reply = session.tag + ChangeFolder(session, folders, named ? folders.Find(source) : std::nullopt, rename,
                                               " OK RENAME completed\r\n", " NO could not rename Mailbox\r\n");
}

void CImapServer::List(ImapParseContext& context, int command, const std::string& reference,
                       const std::string& pattern) {
    ImapSession& session = *context.session;
    if (session.loginLevel < 1) {
        context.reply = session.tag + kBadSequence;
        return;
    }
    ListFolders(session, context.reply, command, reference, pattern);
}

void CImapServer::ListFolders(ImapSession& session, std::string& reply, int command, const std::string& reference,
                              const std::string& pattern) {
    using namespace imap_token;
    const std::string word = command == kXlist ? "XLIST" : command == kLsub ? "LSUB" : "LIST";
    if (pattern.empty() && command != kLsub) {
        reply = "* " + word + " (\\Noselect) \"/\" \"\"\r\n" + session.tag + " OK " + word + " completed\r\n";
        return;
    }
    ImapFolders folders = Folders(session);
    for (const std::string& name : folders.List(reference, pattern, command == kLsub)) {
        const std::string attributes = command == kLsub ? std::string() : folders.Attributes(name);
        reply += "* " + word + " (" + attributes + ") \"/\" " + QuotedName(name) + "\r\n";
    }
    reply += session.tag + " OK " + word + " completed\r\n";
}
