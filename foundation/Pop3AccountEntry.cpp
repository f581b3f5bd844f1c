/*
 * Ties the named fields of a POP3 account to the items of its stored line: Parse, OfItems and
 * Write hand one member table to the shared entry helpers.
 */
#include "foundation/Pop3AccountEntry.h"

namespace {

// Reading and writing go by this order, so a member moved here stands for another item both ways.
const EntryLayout<Pop3AccountEntry, 9> kLayout = {
    &Pop3AccountEntry::host,      &Pop3AccountEntry::user,  &Pop3AccountEntry::password,
    &Pop3AccountEntry::keepDays,  &Pop3AccountEntry::recipient, &Pop3AccountEntry::onOff,
    &Pop3AccountEntry::spamOnOff, &Pop3AccountEntry::popSsl, &Pop3AccountEntry::popAuth,
};

} // namespace

Pop3AccountEntry Pop3AccountEntry::Parse(const std::string& value) { return ParseEntry(value, kLayout); }

Pop3AccountEntry Pop3AccountEntry::OfItems(std::vector<std::string> items) {
    return EntryOfItems(std::move(items), kLayout);
}

std::string Pop3AccountEntry::Write() const { return WriteEntry(*this, kLayout); }
