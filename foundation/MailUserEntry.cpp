/*
 * Reads a mailbox line into named fields and writes it back, with one layout for both directions.
 */
#include "foundation/MailUserEntry.h"

namespace {

// Position decides which item a member takes: the first is the address, the eleventh the exit
// code. A new member inserted in between would shift those after it.
const EntryLayout<MailUserEntry, 11> kLayout = {
    &MailUserEntry::address,     &MailUserEntry::login,         &MailUserEntry::password,
    &MailUserEntry::smtpServer,  &MailUserEntry::sendLocal,     &MailUserEntry::prgCall,
    &MailUserEntry::lineCmd,     &MailUserEntry::dellAfterCall, &MailUserEntry::runAutoResp,
    &MailUserEntry::dellAfterCallIf, &MailUserEntry::exitCodeOfCall,
};

} // namespace

MailUserEntry MailUserEntry::Parse(const std::string& value) { return ParseEntry(value, kLayout); }

MailUserEntry MailUserEntry::OfItems(std::vector<std::string> items) { return EntryOfItems(std::move(items), kLayout); }

std::string MailUserEntry::Write() const { return WriteEntry(*this, kLayout); }
