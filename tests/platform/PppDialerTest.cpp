/*
 * Drives the dialer against shell scripts and plain files in a temporary folder, so that no modem
 * or real connection is needed. Each test writes a peer file, whose text decides how a dial ends,
 * and builds a dialer from the fixture's paths. A successful dial leaves a link file in the run
 * folder; status, addresses and the active list are then asked for that link until the hang-up
 * removes the file.
 */
#include "platform/PppDialer.h"
#include "platform/WinConstants.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace platform;

// pon and poff stand-ins: pon records its arguments and, unless the peer file
// asks for an exit status, writes the link file pppd would write, naming the
// loopback interface (always up, address 127.0.0.1) and pid 1 (always there).
class PppDialerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir.File("peers"));
        std::filesystem::create_directory(dir.File("run"));
        paths.peers = dir.File("peers");
        paths.run = dir.File("run");
        // The folder paths stand in single quotes, with $1 between them in double quotes so that
        // the shell still expands it: for "provider" the link file is ppp-provider.pid. Text in
        // the peer file becomes the exit status, and then no link file is written.
        paths.pon = Executable("pon",
                               "#!/bin/sh\n"
                               "echo \"$@\" >> '" + dir.File("args.log") + "'\n"
                               "status=$(cat '" + dir.File("peers") + "/'\"$1\")\n"
                               "if [ -n \"$status\" ]; then exit $status; fi\n"
                               "printf '1\\nlo\\n' > '" + dir.File("run") + "/ppp-'\"$1\"'.pid'\n");
        // Removing the link file is all that ends a link here, so a second hang-up finds none.
        paths.poff = Executable("poff", "#!/bin/sh\nrm '" + dir.File("run") + "/ppp-'\"$1\"'.pid'\n");
    }
    // The scripts are run as programs, so the file needs its execute bit as well as its text.
    std::string Executable(const std::string& name, const std::string& text) {
        std::string path = dir.Write(name, text);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    TempDir dir;
    PppPaths paths;
};

TEST_F(PppDialerTest, DialsAPeerReadsItsInterfaceAndHangsUp) {
    // An empty peer file leaves the script's status empty, which makes the dial succeed.
    dir.Write("peers/provider", "");
    PppDialer dialer(paths);
    ASSERT_TRUE(dialer.IsUsable());
    std::string link;
    ASSERT_EQ(dialer.Dial({"provider", "jane", "secret"}, link), 0u);
    EXPECT_EQ(link, "provider");
    // The password never appears on a command line.
    EXPECT_EQ(dir.Read("args.log"), "provider updetach linkname provider user jane\n");

    bool connected = false;
    EXPECT_EQ(dialer.GetStatus(link, connected), 0u);
    EXPECT_TRUE(connected);
    std::string local, server;
    EXPECT_EQ(dialer.GetAddresses(link, local, server), 0u);
    EXPECT_EQ(local, "127.0.0.1");
    std::vector<ActiveLink> active;
    EXPECT_EQ(dialer.ListActive(active), 0u);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].entry, "provider");

    EXPECT_EQ(dialer.HangUp(link), 0u);
    EXPECT_EQ(dialer.GetStatus(link, connected), win::ERROR_INVALID_HANDLE);
    EXPECT_EQ(dialer.HangUp(link), win::ERROR_INVALID_HANDLE);
}

TEST_F(PppDialerTest, FailuresComeBackAsNumbersWithTexts) {
    dir.Write("peers/busy", "8");
    PppDialer dialer(paths);
    // Starts filled, to show that a failed dial clears the caller's link name.
    std::string link = "stale";
    EXPECT_EQ(dialer.Dial({"busy", "jane", "secret"}, link), dial_error::kPppExitBase + 8);
    EXPECT_EQ(link, "");
    EXPECT_EQ(dialer.GetErrorText(dial_error::kPppExitBase + 8),
              "The connect script failed (no answer, busy or no carrier).");
    // The script would not fail for a peer without a file: its status stays empty and it writes
    // the link file. The error has to come from the dialer's own look at the peers.
    EXPECT_EQ(dialer.Dial({"missing", "jane", "secret"}, link), dial_error::kEntryNotFound);
    // These names would step out of the peers folder, pass for an option, hold a space or name
    // nothing.
    for (const char* name : {"../etc/passwd", "-option", "two words", ""})
        EXPECT_EQ(dialer.Dial({name, "jane", "secret"}, link), dial_error::kBadEntryName) << name;
    // A number without a known text gives an empty string, not a made-up message.
    EXPECT_EQ(dialer.GetErrorText(4711), "");

    paths.pon = dir.File("no-such-pon");
    EXPECT_FALSE(PppDialer(paths).IsUsable());
}

} // namespace
