/*
 * Turns a stored login line into named fields and back, both ways through one layout.
 */
#include "foundation/FtpUserEntry.h"

namespace {

// The order is that of the items in the line; swapping two members would change what saved entries
// mean.
const EntryLayout<FtpUserEntry, 5> kLayout = {&FtpUserEntry::password, &FtpUserEntry::mayStore,
                                              &FtpUserEntry::mayMakeFolders, &FtpUserEntry::mayDelete,
                                              &FtpUserEntry::homeFolder};

} // namespace

FtpUserEntry FtpUserEntry::Parse(const std::string& value) { return ParseEntry(value, kLayout); }

FtpUserEntry FtpUserEntry::OfItems(std::vector<std::string> items) { return EntryOfItems(std::move(items), kLayout); }

std::string FtpUserEntry::Write() const { return WriteEntry(*this, kLayout); }
