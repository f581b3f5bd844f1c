/*
 * Maps a scanner line's first two items to fields and can rejoin the command's words.
 */
#include "foundation/VirusScannerEntry.h"

namespace {

const EntryLayout<VirusScannerEntry, 2> kLayout = {&VirusScannerEntry::cleanCode, &VirusScannerEntry::commandLine};

} // namespace

VirusScannerEntry VirusScannerEntry::Parse(const std::string& value) { return ParseEntry(value, kLayout); }

std::string VirusScannerEntry::Write() const { return WriteEntry(*this, kLayout); }

std::string VirusScannerEntry::FullCommandLine() const {
    std::string line = commandLine;
    // A command line "scan" with the extra items "/a" and "/b" gives "scan /a /b".
    for (const std::string& word : stored.extra) line += " " + word;
    return line;
}
