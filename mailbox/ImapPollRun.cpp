/*
 * Advances the index sync one slice per step and answers nullopt until it is done, then refreshes
 * the mailbox and puts its changes before the completion.
 */
#include "mailbox/ImapPollRun.h"

#include "mailbox/CImapServer.h"

#include <utility>

ImapPollRun::ImapPollRun(const std::string& folder, std::string completion, size_t sliceItems)
    : folder_(folder), completion_(std::move(completion)), sync_(folder, sliceItems) {}

std::optional<std::string> ImapPollRun::Step(ImapSession& session) {
    if (!sync_.Advance()) return std::nullopt;
    return CImapServer::ReportChanges(session, CImapServer::RefreshMailbox(folder_, true, true)) + completion_;
}
