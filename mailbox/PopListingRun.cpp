/*
 * Writes a multi-line POP3 listing over several Step calls: the first adds the +OK line, each adds
 * message lines while its budget lasts, and the last adds the closing dot and returns the session
 * to kCommand.
 */
#include "mailbox/PopListingRun.h"

#include "mailbox/CPopServer.h"
#include "mailbox/PopSession.h"

#include <algorithm>
#include <cstdio>

PopListingRun::PopListingRun(Kind kind, size_t sliceMessages)
    : kind_(kind), sliceMessages_(std::max<size_t>(sliceMessages, 1)) {}

bool PopListingRun::Step(PopSession& session, std::string& reply) {
    const std::vector<MailListEntry>& messages = session.messages;
    // True in the first slice only, since each slice that finds messages moves next_; an empty
    // list is finished in that same call.
    if (next_ == 0) {
        if (kind_ == Kind::kSizes) {
            CPopServer::CountMessages(messages, session.messageCount, session.octetTotal);
            char head[96];
            std::snprintf(head, sizeof head, "+OK %lld messages (%lld octets)\r\n",
                          static_cast<long long>(session.messageCount), static_cast<long long>(session.octetTotal));
            reply += head;
        } else {
            reply += "+OK\r\n";
        }
    }
    SliceBudget budget(sliceMessages_);
    while (next_ < messages.size()) {
        const MailListEntry& entry = messages[next_++];
        // Deleted messages get no line but keep their number: with the second of three deleted,
        // the lines are 1 and 3. They use up budget too.
        if (!entry.deleted)
            reply += std::to_string(next_) + ' ' +
                     (kind_ == Kind::kSizes ? std::to_string(entry.Size) : entry.PopUidl) + "\r\n";
        if (!budget.Spend()) break;
    }
    if (next_ < messages.size()) return false;
    reply += ".\r\n";
    session.state = PopSession::kCommand;
    return true;
}
