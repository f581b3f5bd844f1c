/*
 * Converts a group's stored line to named fields and back through a shared layout.
 */
#include "foundation/NewsImportEntry.h"

namespace {

// Items are matched by position, so this order must stay that of the saved lines.
const EntryLayout<NewsImportEntry, 5> kLayout = {&NewsImportEntry::server, &NewsImportEntry::user,
                                                 &NewsImportEntry::password, &NewsImportEntry::tls,
                                                 &NewsImportEntry::maxArticles};

} // namespace

NewsImportEntry NewsImportEntry::Parse(const std::string& value) { return ParseEntry(value, kLayout); }

std::string NewsImportEntry::Write() const { return WriteEntry(*this, kLayout); }
