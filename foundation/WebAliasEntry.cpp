/*
 * Reads and writes an alias entry through one shared layout, so both directions keep the same
 * order.
 */
#include "foundation/WebAliasEntry.h"

namespace {

const EntryLayout<WebAliasEntry, 2> kLayout = {&WebAliasEntry::alias, &WebAliasEntry::folder};

} // namespace

WebAliasEntry WebAliasEntry::Parse(const std::string& value) { return ParseEntry(value, kLayout); }

std::string WebAliasEntry::Write() const { return WriteEntry(*this, kLayout); }
