/*
 * Checks that a stored FTP user line, its items parted by commas, reads into named fields and
 * comes back byte for byte from Write. A table drives that round trip; the tests after it cover
 * the word that takes any password and folders carried from one entry to another.
 */
#include "foundation/FtpUserEntry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Case {
    const char* line;
    size_t items;
    const char* password;
    const char* mayDelete;
    const char* homeFolder;
    std::vector<std::string> virtualFolders;
};

// The byte \xB6 stands for a comma inside an item, so it reads as se,cret; the literal is split
// there because the c would count as a further hex digit. The three-item line leaves mayDelete
// empty, which shows that it is the fourth item.
const Case kCases[] = {
    {"secret,1,0,1,/srv/ftp", 5, "secret", "1", "/srv/ftp", {}},
    {"ANY,0,0,0,/srv/pub,docs=/srv/docs,logs=/var/log", 7, "ANY", "0", "/srv/pub", {"docs=/srv/docs", "logs=/var/log"}},
    {"se\xB6" "cret,1,1,1,/srv/a\xB6" "b,", 5, "se,cret", "1", "/srv/a,b", {}},
    {"secret,1,1", 3, "secret", "", "", {}},
    {"", 0, "", "", "", {}},
};

TEST(FtpUserEntryTest, EveryLineReadsIntoItsFieldsAndWritesBackTheSame) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        const FtpUserEntry entry = FtpUserEntry::Parse(c.line);
        EXPECT_EQ(entry.stored.itemCount, c.items);
        EXPECT_EQ(entry.password, c.password);
        EXPECT_EQ(entry.mayDelete, c.mayDelete);
        EXPECT_EQ(entry.homeFolder, c.homeFolder);
        EXPECT_EQ(entry.VirtualFolders(), c.virtualFolders);
        EXPECT_EQ(entry.Write(), c.line);
    }
}

TEST(FtpUserEntryTest, OnlyTheExactWordTakesAnyPassword) {
    EXPECT_TRUE(FtpUserEntry::Parse("ANY,1,1,1,/srv").TakesAnyPassword());
    EXPECT_FALSE(FtpUserEntry::Parse("any,1,1,1,/srv").TakesAnyPassword());
    EXPECT_FALSE(FtpUserEntry::Parse("ANY ,1,1,1,/srv").TakesAnyPassword());
}

// The administration page saves the first five items; the folders go on behind them.
TEST(FtpUserEntryTest, VirtualFoldersCarriedOverFollowTheSavedItems) {
    FtpUserEntry saved = FtpUserEntry::Parse("new,1,0,0,/srv/new");
    // Only the folders move over; the old password and home folder stay behind.
    saved.stored.extra = FtpUserEntry::Parse("old,0,0,0,/srv/old,docs=/srv/docs").VirtualFolders();
    EXPECT_EQ(saved.Write(), "new,1,0,0,/srv/new,docs=/srv/docs");
}

} // namespace
