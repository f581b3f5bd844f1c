/*
 * Reads and writes a virtual host entry through one layout, root first, then forward.
 */
#include "foundation/WebHostEntry.h"

namespace {

const EntryLayout<WebHostEntry, 2> kLayout = {&WebHostEntry::root, &WebHostEntry::forward};

} // namespace

WebHostEntry WebHostEntry::Parse(const std::string& value) { return ParseEntry(value, kLayout); }

std::string WebHostEntry::Write() const { return WriteEntry(*this, kLayout); }
