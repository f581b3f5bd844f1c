/*
 * Reads each scanner line into a clean code and a command line, then checks that writing gives
 * back the same text, whichever way the command was cut.
 */
#include "foundation/VirusScannerEntry.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* line;
    size_t items;
    const char* cleanCode;
    const char* fullCommandLine;
};

// The command line may stand in one item or be cut at its commas.
const Case kCases[] = {
    {"0,/usr/bin/scan --quiet $FILE$", 2, "0", "/usr/bin/scan --quiet $FILE$"},
    {"0,/usr/bin/scan,--quiet,$FILE$", 4, "0", "/usr/bin/scan --quiet $FILE$"},
    {"1,\"/opt/a\xB6" "b/scan\" $FILE$,", 2, "1", "\"/opt/a,b/scan\" $FILE$"},
    {"0,,$FILE$", 3, "0", " $FILE$"},
    {"0", 1, "0", ""},
    {"", 0, "", ""},
};

TEST(VirusScannerEntryTest, EveryLineReadsIntoItsFieldsAndWritesBackTheSame) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        const VirusScannerEntry entry = VirusScannerEntry::Parse(c.line);
        // A comma at the very end starts no further item: the third row counts 2.
        EXPECT_EQ(entry.stored.itemCount, c.items);
        EXPECT_EQ(entry.cleanCode, c.cleanCode);
        // Items from 1 on are joined with blanks, so the empty item in "0,,$FILE$" leaves a
        // leading blank.
        EXPECT_EQ(entry.FullCommandLine(), c.fullCommandLine);
        EXPECT_EQ(entry.Write(), c.line);
    }
}

} // namespace
