#include "mailbox/PopMailboxOpening.h"

#include "foundation/CLogFile.h"
#include "mail/CMailDatabase.h"
#include "mail/MailFileHolds.h"
#include "mailbox/PopSession.h"
#include "server/CServer.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace {

std::string DatabasePath(const PopSession& session) { return session.folder + "/Mail3.db"; }

} // namespace

PopMailboxOpening::PopMailboxOpening(const std::string& folder, std::string success, size_t sliceItems)
    : sync_(folder, std::min(sliceItems, MailIndexSync::kSliceItems)), success_(std::move(success)),
      sliceItems_(std::max<size_t>(sliceItems, 1)) {}

bool PopMailboxOpening::Step(PopSession& session, std::string& reply) {
    if (!synced_) {
        synced_ = sync_.Advance();
        return false;
    }
    if (!substitutes_) return ReadRows(session) && Finish(session, reply);
    if (!substitutes_->Advance(session.messages, kSliceIds)) return false;
    return Finish(session, reply);
}

bool PopMailboxOpening::ReadRows(PopSession& session) {
    CMailDatabase database;
    if (!database.Open(DatabasePath(session))) {
        CServer::LogRepeatedFailure(
            "CPopServer", CLogFile::TextLine("Error opening Maildatabase(3): %s:", DatabasePath(session).c_str()));
        // An index that can't be opened shows an empty maildrop.
        session.messages.clear();
        return true;
    }
    try {
        const int64_t after = session.messages.empty() ? 0 : session.messages.back().ImapUid;
        std::vector<MailListEntry> rows;
        database.ListMailsAfter(after, static_cast<int64_t>(sliceItems_), rows);
        // Held as soon as read: a message another session removes now must
        // not lend its file's name to a new one this list would show.
        auto held = std::make_shared<const std::vector<MailListEntry>>(rows);
        MailFileHolds::Shared().Hold(session.folder, held);
        session.heldParts.push_back(std::move(held));
        session.messages.insert(session.messages.end(), std::make_move_iterator(rows.begin()),
                                std::make_move_iterator(rows.end()));
        if (rows.size() == sliceItems_) return false;
        substitutes_.emplace(database.GetUidValidity());
        return false;
    } catch (const MailDatabaseError& error) {
        CServer::LogRepeatedFailure(
            "CPopServer", CLogFile::TextLine("Error on getting emaildata from Maildatabase: %s:", error.what()));
        // The list keeps what was read: each part of it is held already.
        return true;
    }
}

bool PopMailboxOpening::Finish(PopSession& session, std::string& reply) const {
    session.authorised = 1;
    session.state = PopSession::kCommand;
    reply = success_;
    return true;
}
