// STORE, UID STORE, SEARCH and UID SEARCH on the selected mailbox.
#include "mailbox/CImapServer.h"

#include "foundation/CLogFile.h"
#include "mail/CMailDatabase.h"
#include "mailbox/ImapKeywords.h"
#include "mailbox/ImapParseContext.h"
#include "mailbox/ImapSearchMessage.h"
#include "server/CServer.h"

namespace {

constexpr int64_t kRecent = ImapMessageEntry::kRecentFlag;

int64_t ChangedFlags(int64_t current, int mode, int64_t given) {
    int64_t flags = mode == 0 ? given : mode == 1 ? (current | given) : (current & ~given);
    return flags & ~kRecent;
}

} // namespace

void CImapServer::Store(ImapParseContext& context, int mode, bool silent, uint64_t flags) {
    ImapSession& session = *context.session;
    if (session.loginLevel != 2) {
        context.reply = session.tag + kBadSequence;
        return;
    }
    StoreFlags(context, session, mode, silent, flags);
}

// The change applies to each row's flags as stored now, inside one
// transaction, so another session's change made meanwhile is kept.
void CImapServer::StoreFlags(ImapParseContext& context, ImapSession& session, int mode, bool silent,
                             uint64_t flags) {
    const std::string failed = session.tag + " NO error in updateing flags.\r\n";
    if (session.readOnly) {
        context.reply = session.tag + " NO [READ-ONLY] mailbox is read-only, flags not stored\r\n";
        return;
    }
    // Keywords get their bits when they are set; removing one registers nothing.
    if (mode == 2) {
        for (const std::string& keyword : context.keywordNames) flags |= ImapKeywords::FindKeywordBit(keyword);
    } else if (const std::optional<uint64_t> bits = ImapKeywords::KeywordFlagBits(context.keywordNames)) {
        flags |= *bits;
    } else {
        context.reply = session.tag + ImapKeywords::kRefusedEnd;
        return;
    }
    CMailDatabase database;
    if (!database.Open(session.mailboxPath + "/Mail3.db")) {
        context.reply = failed;
        return;
    }
    // The index of each stored message among the command's, and its new flags.
    std::vector<std::pair<size_t, int64_t>> stored;
    try {
        database.BeginTransaction();
        for (size_t m = 0; m < context.messages.size(); ++m) {
            const int64_t uid = context.messages[m]->ImapUid;
            const std::optional<int64_t> current = database.GetFlags(uid);
            if (!current) continue;
            const int64_t changed = ChangedFlags(*current, mode, static_cast<int64_t>(flags));
            if (changed != *current) database.SetFlags(uid, changed);
            stored.emplace_back(m, changed);
        }
        database.Commit();
    } catch (const MailDatabaseError& error) {
        CServer::LogRepeatedFailure("CImapServer",
                                    CLogFile::TextLine("Error setting Imapflags in Maildatabase: %s:", error.what()));
        context.reply = failed;
        return;
    }
    database.Close();
    std::string lines;
    for (const auto& [m, changed] : stored) {
        if (context.messages[m]->Flags != changed) context.Writable(m).Flags = changed;
        const ImapMessageEntry* entry = context.messages[m];
        if (silent) continue;
        lines += "* " + std::to_string(context.SequenceNumber(entry)) + " FETCH (FLAGS (" +
                 FlagNames(static_cast<uint64_t>(changed)) + ")";
        if (context.uid) lines += " UID " + std::to_string(entry->ImapUid);
        lines += ")\r\n";
    }
    context.reply = lines + session.tag + (context.uid ? " OK UID STORE completed\r\n" : " OK STORE completed\r\n");
}

void CImapServer::Search(ImapParseContext& context) {
    ImapSession& session = *context.session;
    if (session.loginLevel != 2) {
        context.reply = session.tag + kBadSequence;
        return;
    }
    if (!context.search.CharsetKnown()) {
        context.reply = session.tag + " NO [BADCHARSET (UTF-8 US-ASCII)] charset not supported\r\n";
        return;
    }
    SendSearchResult(context, session);
}

// Every message is tried against the whole search, in mailbox order, so
// the numbers come out ascending.
void CImapServer::SendSearchResult(ImapParseContext& context, ImapSession& session) {
    std::string reply = "* SEARCH";
    for (size_t i = 0; i < session.messages.size(); ++i) {
        const ImapMessageEntry& entry = session.messages[i];
        ImapSearchMessage message(entry, i + 1, session.mailboxPath + "/" + entry.FileName,
                                  session.messages.Headers());
        if (!context.search.EvaluateSearch(message)) continue;
        reply += ' ';
        reply += std::to_string(context.uid ? static_cast<uint64_t>(entry.ImapUid) : i + 1);
    }
    context.reply = reply + "\r\n" + session.tag + (context.uid ? " OK UID SEARCH completed\r\n" : " OK SEARCH completed\r\n");
}
