// Listing lines, PORT arguments and the passive port list.
#include "services/CFtpServer.h"
#include "server/ServerClock.h"
#include "support/ScopedTimeZone.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

// Listing times are local: the tests pin the zone.
class FtpListing : public ::testing::Test {
protected:
    // As a member it is in place before each test body starts and stays for its whole length. In a
    // zone two hours ahead, the 11:00 expected below would come out as 13:00.
    const ScopedTimeZone zone_{"UTC0"};
};

// Handed to the formatters as the present moment, so the expected lines do not depend on the day
// the tests run.
constexpr int64_t kNow = 1781434800; // 2026-06-14 11:00:00 UTC

// The three entries differ in age: one day old, 200 days old and one day ahead. Counting 200 days
// back from 14 June 2026 gives 26 November 2025, which shows its year, while the entry slightly in
// the future still shows a time of day. The size 5000000000 does not fit in 32 bits, so a narrower
// type on the way would print another number.
TEST_F(FtpListing, LongLinesShowTimeOfDayForRecentEntriesAndTheYearForOldOnes) {
    std::vector<CFtpServer::DirectoryEntry> entries = {
        {"folder", true, 0, kNow - 86400},
        {"big.iso", false, 5000000000ULL, kNow - 200 * 86400},
        {"soon.txt", false, 7, kNow + 86400},
    };
    EXPECT_EQ(CFtpServer::FormatLongListing(entries, kNow),
              "dr-xr-xr-x   1 ftp      ftp                0 Jun 13 11:00 folder\r\n"
              "-r-xr-xr-x   1 ftp      ftp       5000000000 Nov 26  2025 big.iso\r\n"
              "-r-xr-xr-x   1 ftp      ftp                7 Jun 15 11:00 soon.txt\r\n");
    EXPECT_EQ(CFtpServer::FormatNameListing(entries), "folder\r\nbig.iso\r\nsoon.txt\r\n");
}

// Of the four definitions two give a line. "self" points at the folder that is already home and
// base, and "broken" has no equals sign. The name "web " loses its blank, but the folder keeps the
// one in front of it, hence the two spaces after the arrow.
TEST_F(FtpListing, VirtualFoldersAreListedAsLinksAtTheRootOnly) {
    FtpSessionState record;
    record.homeFolder = record.baseFolder = "/srv/home";
    record.virtualFolders = {"pub=/srv/pub", "self=/srv/home", "broken", "web = /var/www"};
    EXPECT_EQ(CFtpServer::ListVirtualFolders(record, kNow),
              "lrwxr-xr-x   1 ftp      ftp                1 Jun 14 11:00 pub -> /srv/pub\r\n"
              "lrwxr-xr-x   1 ftp      ftp                1 Jun 14 11:00 web ->  /var/www\r\n");
}

// The flag passed as true brings in the ".." entry; with false, the empty folder at the end yields
// nothing at all.
TEST_F(FtpListing, DirectoryEntriesLeaveOutHiddenAndSystemEntries) {
    TempDir dir;
    dir.Write("visible.txt", "12345");
    dir.Write(".hidden", "h");
    std::filesystem::create_directory(dir.File("sub"));
    // The target is never created, so the link leads nowhere and must not be listed.
    std::filesystem::create_symlink(dir.File("nowhere"), dir.File("dangling"));
    ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
    std::vector<CFtpServer::DirectoryEntry> entries;
    // Starts at the opposite of the expected result, so the check shows that the call sets it.
    bool single = true;
    ASSERT_TRUE(CFtpServer::FindDirectoryEntries(dir.Path(), true, entries, single));
    EXPECT_FALSE(single);
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    // A directory is read in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"..", "sub", "visible.txt"}));

    entries.clear();
    ASSERT_TRUE(CFtpServer::FindDirectoryEntries(dir.File("visible.txt"), false, entries, single));
    EXPECT_TRUE(single);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, 5u);
    EXPECT_FALSE(CFtpServer::FindDirectoryEntries(dir.File("missing"), false, entries, single));
    // A pipe asked for by name fails just like a missing path, whereas an empty folder succeeds
    // without entries.
    EXPECT_FALSE(CFtpServer::FindDirectoryEntries(dir.File("pipe"), false, entries, single));

    std::filesystem::create_directory(dir.File("empty"));
    entries.clear();
    EXPECT_TRUE(CFtpServer::FindDirectoryEntries(dir.File("empty"), false, entries, single));
    EXPECT_TRUE(entries.empty());
}

// The last two numbers are the high and low byte of the port: 4,1 gives 4 * 256 + 1 = 1025.
TEST(FtpPort, ArgumentsGiveAddressAndPort) {
    struct Case {
        const char* argument;
        bool valid;
        const char* address;
        uint16_t port;
    } cases[] = {
        {"127,0,0,1,4,1", true, "127.0.0.1", 1025},
        {" (10,1,2,3,255,255)", false, "", 0},
        {"10,1,2,3,255,255", true, "10.1.2.3", 65535},
        {"0,0,0,0,4,0", false, "0.0.0.0", 1024},
        {"1,2,3,4,0,0", false, "1.2.3.4", 0},
        {"1,2,3,4,256,0", false, "", 0},
        {"1,2,3,4,5", false, "", 0},
        {"1,2,3,4,5,6,7", false, "", 0},
        {"no digits", false, "", 0},
        {"1,,3,4,5,6", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string address;
        uint16_t port = 1;
        EXPECT_EQ(CFtpServer::ParsePortArgument(c.argument, address, port), c.valid) << c.argument;
        // A refused row that still names an address is well formed: its address and port are
        // filled in although the result is false, as for 1,2,3,4,0,0. Rows with an empty address
        // are malformed, and what they leave in the outputs is not compared.
        if (c.valid || *c.address) {
            EXPECT_EQ(address, c.address) << c.argument;
            EXPECT_EQ(port, c.port) << c.argument;
        }
    }
}

TEST(FtpPassivePorts, RangesAndSinglePortsInTheOrderGiven) {
    EXPECT_EQ(CFtpServer::ParsePassivePorts("5000-5002,4000"), (std::vector<uint16_t>{5000, 5001, 5002, 4000}));
    // A range that runs backwards adds nothing, and the entries after it still count.
    EXPECT_EQ(CFtpServer::ParsePassivePorts("7-5,9"), (std::vector<uint16_t>{9}));
    // The end is cut to 65535, the highest value a uint16_t holds.
    EXPECT_EQ(CFtpServer::ParsePassivePorts("65534-70000"), (std::vector<uint16_t>{65534, 65535}));
    EXPECT_TRUE(CFtpServer::ParsePassivePorts("").empty());
    EXPECT_TRUE(CFtpServer::ParsePassivePorts("x,0").empty());
}

} // namespace
