/*
 * Advances the index sync one slice per step, then has the server answer the SELECT with the
 * recent messages the sync took.
 */
#include "mailbox/ImapSelectRun.h"

#include "mailbox/CImapServer.h"

ImapSelectRun::ImapSelectRun(const std::string& folder, bool readOnly, size_t sliceItems)
    : folder_(folder), readOnly_(readOnly), sync_(folder, sliceItems, !readOnly) {}

std::optional<std::string> ImapSelectRun::Step(ImapSession& session) {
    if (!sync_.Advance()) return std::nullopt;
    return CImapServer::AnswerSelect(session, folder_, readOnly_, sync_.TakenRecent());
}
