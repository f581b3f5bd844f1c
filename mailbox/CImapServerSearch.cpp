// STORE, UID STORE, SEARCH and UID SEARCH on the selected mailbox.
#include "mailbox/CImapServer.h"

#include "mailbox/ImapKeywords.h"
#include "mailbox/ImapParseContext.h"
#include "mailbox/ImapSearchRun.h"
#include "mailbox/ImapStoreRun.h"

void CImapServer::Store(ImapParseContext& context, int mode, bool silent, uint64_t flags) {
    ImapSession& session = *context.session;
    if (session.loginLevel != 2) {
        context.reply = session.tag + kBadSequence;
        return;
    }
    StoreFlags(context, session, mode, silent, flags);
}

// The change runs in slices, one per step (ImapStoreRun); the answer goes
// out with the last.
void CImapServer::StoreFlags(ImapParseContext& context, ImapSession& session, int mode, bool silent,
                             uint64_t flags) {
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
    std::vector<size_t> positions;
    positions.reserve(context.messages.size());
    for (const ImapMessageEntry* entry : context.messages) positions.push_back(context.SequenceNumber(entry) - 1);
    session.run = std::make_unique<ImapStoreRun>(std::move(positions), mode, flags, silent, context.uid, session.tag,
                                                SliceMessages(ImapStoreRun::kSliceMessages));
    session.state = ImapSession::kRunning;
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
    StartSearch(context, session);
}

// The messages are tried in slices, one per step (ImapSearchRun); the
// answer goes out with the last.
void CImapServer::StartSearch(ImapParseContext& context, ImapSession& session) {
    session.run = std::make_unique<ImapSearchRun>(std::move(context.search), context.uid, session.tag,
                                                 SliceMessages(ImapSearchRun::kSliceMessages));
    session.state = ImapSession::kRunning;
}
