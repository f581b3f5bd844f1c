/*
 * Parses, builds and writes a mailbox's forwarding through one table of members, whose order fixes
 * which item is target, copy and active.
 */
#include "foundation/RedirectEntry.h"

namespace {

const EntryLayout<RedirectEntry, 3> kLayout = {&RedirectEntry::target, &RedirectEntry::copy, &RedirectEntry::active};

} // namespace

RedirectEntry RedirectEntry::Parse(const std::string& value) { return ParseEntry(value, kLayout); }

RedirectEntry RedirectEntry::OfItems(std::vector<std::string> items) { return EntryOfItems(std::move(items), kLayout); }

std::string RedirectEntry::Write() const { return WriteEntry(*this, kLayout); }
