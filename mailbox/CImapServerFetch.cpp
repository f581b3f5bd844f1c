// FETCH and UID FETCH: the grammar hands over each item as the client wrote
// it; once the command is complete, the response is made and sent message
// by message (ImapFetch).
#include "mailbox/CImapServer.h"

#include "mailbox/ImapFetch.h"
#include "mailbox/ImapParseContext.h"

#include <cstdlib>

namespace {

// The part numbers and the kind of a section code: 10 for every number.
void DecodeSection(ImapParseContext& context, int code, FetchSection& section) {
    const size_t count = std::min<size_t>(static_cast<size_t>(code / 10), context.strings.size());
    section.code = code % 10;
    for (size_t i = context.strings.size() - count; i < context.strings.size(); ++i)
        section.parts.push_back(static_cast<uint32_t>(std::strtoul(context.strings[i].c_str(), nullptr, 10)));
    context.strings.resize(context.strings.size() - count);
    section.headerNames = std::move(context.headerNames);
    context.headerNames.clear();
    section.partialFirst = context.partialFirst;
    section.partialCount = context.partialSecond;
    context.partialFirst = context.partialSecond = -1;
}

} // namespace

void CImapServer::AddFetchItem(ImapParseContext& context, FetchItem item, int peek, int section, int rfc822) {
    if (!context.session || context.session->loginLevel != 2) return;
    FetchItemSpec& added = context.fetchItems.emplace_back();
    added.item = item;
    switch (item) {
    case kBodySectionItem:
        added.section.peek = peek != 0;
        added.section.rfc822 = rfc822 != 0;
        DecodeSection(context, section, added.section);
        break;
    case kBodyStructureItem:
        added.structure = peek != 0 ? 1 : 2;
        break;
    case kUidItem:
        context.uidItem = true;
        break;
    default:
        break;
    }
}

void CImapServer::Fetch(ImapParseContext& context) {
    ImapSession& session = *context.session;
    if (session.loginLevel != 2) {
        context.reply = session.tag + kBadSequence;
        return;
    }
    // The UID item comes last in every response of UID FETCH.
    if (context.uid && !context.uidItem) AddFetchItem(context, kUidItem, 0, 0, 0);
    std::vector<size_t> positions;
    positions.reserve(context.messages.size());
    for (const ImapMessageEntry* entry : context.messages) positions.push_back(context.SequenceNumber(entry) - 1);
    session.fetch = std::make_unique<ImapFetch>(session, std::move(context.fetchItems), std::move(positions),
                                                context.uid);
    session.state = ImapSession::kSending;
}
