// The tray core's smaller pieces: reply parsing, whom discovery believes, the
// single-instance lock, the program launcher and the application's course.
#include "support/TempDir.h"
#include "tray/CWindowApp.h"
#include "tray/ProcessLauncher.h"
#include "tray/RemoteMessages.h"
#include "tray/SingleInstance.h"
#include "tray/TrayFakes.h"
#include "tray/TrayFixture.h"
#include "tray/TrustedSenders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

TEST(RemoteMessages, RequestIsSequenceInNetworkOrderAndCommand) {
    EXPECT_EQ(remote::MakeRequest(0x1234, 2), (remote::Request{0x12, 0x34, 2}));
}

TEST(RemoteMessages, ReplyPayloadIsCutToWhatArrived) {
    const uint8_t full[] = {0x09, 0x09, 1, 3, 'a', 'b', 'c', 7};
    std::optional<remote::Reply> reply = remote::ParseReply(full, sizeof full);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->sequence, 0x0909);
    EXPECT_EQ(reply->status, 1);
    EXPECT_EQ(reply->payload, "abc");
    // The value is the byte right behind the four of the head, whatever the length says: here that
    // is the payload's first letter. Replies that carry a real value have an empty payload.
    EXPECT_EQ(reply->value, 'a');

    const uint8_t cut[] = {0, 1, 1, 50, 'x', 'y'};
    reply = remote::ParseReply(cut, sizeof cut);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "xy");

    // Four bytes are the least a reply can have; with nothing behind them it has no value, and
    // three bytes are no reply at all.
    const uint8_t head[] = {0, 1, 1, 0};
    reply = remote::ParseReply(head, sizeof head);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->value);
    EXPECT_FALSE(remote::ParseReply(head, 3));
}

TEST(RemoteMessages, OnlyDottedAddressesAreAddresses) {
    for (const char* good : {"127.0.0.1", "0.0.0.0", "192.168.10.200"}) EXPECT_TRUE(remote::IsDottedAddress(good));
    // Some of these, such as 1.2.3 and 0x7f.0.0.1, are forms that inet_aton would take, so that
    // function can't do this check.
    for (const char* bad : {"", "localhost", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "0x7f.0.0.1",
                            "1.2.3.4/index.htm"})
        EXPECT_FALSE(remote::IsDottedAddress(bad)) << bad;
}

TEST(TrustedSendersTest, LoopbackGivenAddressAndOwnNetworksOnly) {
    TrustedSenders noAddress("", {Network("192.168.1.2", "255.255.255.0"), Network("10.0.0.1", "255.0.0.0")});
    for (const char* sender : {"127.0.0.1", "127.3.4.5", "192.168.1.200", "10.200.1.1"})
        EXPECT_TRUE(noAddress.Accepts(sender)) << sender;
    for (const char* sender : {"192.168.2.1", "8.8.8.8", "", "not-an-address"})
        EXPECT_FALSE(noAddress.Accepts(sender)) << sender;

    TrustedSenders given("203.0.113.7", {});
    EXPECT_TRUE(given.Accepts("203.0.113.7"));
    EXPECT_FALSE(given.Accepts("203.0.113.8"));

    // An interface that is down, or one without a mask, vouches for nobody.
    platform::InterfaceAddress down = Network("172.16.0.1", "255.255.0.0");
    down.up = false;
    platform::InterfaceAddress noMask = Network("172.17.0.1", "0.0.0.0");
    TrustedSenders odd("", {down, noMask});
    EXPECT_FALSE(odd.Accepts("172.16.0.9"));
    EXPECT_FALSE(odd.Accepts("8.8.8.8"));
}

TEST(SingleInstanceTest, SecondCopyFindsTheLockTakenUntilTheFirstEnds) {
    TempDir dir;
    const std::string path = dir.File("IxtaAdmin.lock");
    {
        SingleInstance first(path);
        EXPECT_FALSE(first.AnotherCopyRuns());
        // Both objects live in one process, so the lock must be one that conflicts there too; a
        // classic fcntl record lock, owned by the process, would be granted twice.
        SingleInstance second(path);
        EXPECT_TRUE(second.AnotherCopyRuns());
    }
    // The end of the block destroyed both objects, which gives the lock up.
    SingleInstance later(path);
    EXPECT_FALSE(later.AnotherCopyRuns());
}

TEST(SingleInstanceTest, LockFileIsNeverASymbolicLinkAndOneThatCantBeOpenedStopsNobody) {
    TempDir dir;
    const std::string target = dir.Write("elsewhere", "keep");
    const std::string link = dir.File("IxtaAdmin.lock");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    SingleInstance instance(link);
    EXPECT_FALSE(instance.AnotherCopyRuns());
    EXPECT_EQ(dir.Read("elsewhere"), "keep");
    // The target was not locked through the link either.
    SingleInstance direct(target);
    EXPECT_FALSE(direct.AnotherCopyRuns());
    // The control: `direct` does hold the target's lock, so a lock taken through the link would
    // have shown in the check above.
    SingleInstance again(target);
    EXPECT_TRUE(again.AnotherCopyRuns());
}

TEST(SingleInstanceTest, LockLiesInTheRuntimeFolderElseInTmpWithTheUserId) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied, because setenv and unsetenv may change the text getenv points to.
    const std::string restore = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(SingleInstance::DefaultLockPath(), "/run/user/1000/IxtaAdmin.lock");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstance::DefaultLockPath(), "/tmp/IxtaAdmin-" + std::to_string(getuid()) + ".lock");
    // The checks above are EXPECTs, which don't end the test, so the old value comes back even
    // after a failure. If there was none, the variable is already unset.
    if (saved) setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
}

// Waits (bounded) until every started program has been collected.
void ReapAll(ProcessLauncher& launcher) {
    // Reaching the deadline isn't a failure here; the caller notices through what it then finds
    // missing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (launcher.Running() > 0 && std::chrono::steady_clock::now() < deadline) {
        launcher.ReapEnded();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(ProcessLauncherTest, StartsFromPathWithoutAShellAndReportsTheEnd) {
    ProcessLauncher launcher;
    std::vector<int> codes;
    ASSERT_TRUE(launcher.Start({"true"}, [&](int code) { codes.push_back(code); }));
    ASSERT_TRUE(launcher.Start({"false"}, [&](int code) { codes.push_back(code); }));
    // A shell would run the second command; as one argument it is just a name.
    TempDir dir;
    ASSERT_TRUE(launcher.Start({"touch", dir.File("a; touch " + dir.File("b"))}));
    ReapAll(launcher);
    ASSERT_EQ(codes.size(), 2u);
    // The programs may end in either order, so only the sum is fixed: 0 from true and 1 from
    // false.
    EXPECT_EQ(codes[0] + codes[1], 1);
    EXPECT_FALSE(std::filesystem::exists(dir.File("b")));
    EXPECT_FALSE(launcher.Start({"/nonexistent/program"}));
    EXPECT_FALSE(launcher.Start({}));
}

// An application whose InitInstance says yes or no as told, the answer that decides whether Run
// enters the loop.
class CountingApp : public CWindowApp {
public:
    explicit CountingApp(bool accept) : m_Accept(accept) {}
    bool InitInstance() override { return m_Accept; }

private:
    bool m_Accept;
};

TEST(WindowAppTest, DeclinedStartEndsWithoutEnteringTheLoop) {
    FakeLoop loop;
    CountingApp declining(false);
    EXPECT_EQ(declining.Run("10.0.0.1", loop), -1);
    EXPECT_FALSE(loop.ran);
    CountingApp accepting(true);
    EXPECT_EQ(accepting.Run("10.0.0.1", loop), 0);
    EXPECT_TRUE(loop.ran);
    EXPECT_EQ(accepting.GetCommandLineText(), "10.0.0.1");
}

} // namespace
