// The poll cycle: discovery, status polls, icon states, and what is refused.
#include "tray/TrayFixture.h"

#include <arpa/inet.h>

namespace {

using Bytes = std::vector<uint8_t>;

TEST_F(TrayFixture, StartShowsTheNoDaemonIconAndPollsOnTheLoopsTimer) {
    Start();
    EXPECT_EQ(icon.adds, 1);
    EXPECT_EQ(icon.state, CMainWnd::kNoDaemon);
    EXPECT_TRUE(dialogs.shown.empty());
    // Nothing goes out before the loop fires the timer; each firing polls.
    ASSERT_EQ(loop.timers.count(CMainWnd::kPollTimer), 1u);
    EXPECT_GT(loop.timers.at(CMainWnd::kPollTimer), 0u);
    EXPECT_TRUE(network.sent.empty());
    Tick();
    EXPECT_EQ(network.Count(remote::kOwnAddress), 1u);
}

// SendDiscovery compares the count of tries before raising it, so tries 1 to 3 see 0, 1 and 2 and
// go to loopback alone, while the fourth sees 3 and adds the broadcast. Each pass of the loop is
// one whole round: send, wait, run out.
TEST_F(TrayFixture, DiscoveryGoesToLoopbackAndBroadcastsFromTheFourthUnansweredTry) {
    Start();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        const size_t before = network.sent.size();
        Tick();
        const std::vector<SentDatagram> round(network.sent.begin() + static_cast<long>(before), network.sent.end());
        const size_t expected = attempt >= 4 ? 2 : 1;
        ASSERT_EQ(round.size(), expected) << "attempt " << attempt;
        if (attempt >= 4) {
            EXPECT_EQ(round[0].host, "255.255.255.255");
            EXPECT_TRUE(round[0].broadcast);
        }
        const SentDatagram& direct = round.back();
        EXPECT_EQ(direct.host, "127.0.0.1");
        EXPECT_EQ(direct.port, 4295);
        EXPECT_FALSE(direct.broadcast);
        EXPECT_EQ(direct.bytes.size(), 3u);
        EXPECT_EQ(direct.Command(), remote::kOwnAddress);
        // The number is raised before each round, so the first request carries 2 and the fifth 6.
        // The broadcast and the direct request of one round share a number.
        EXPECT_EQ(direct.Sequence(), 1 + attempt);
        Tick(); // nothing yet, still waiting
        EXPECT_EQ(network.sent.size(), before + expected);
        Expire(); // the reply timer runs out
    }
    EXPECT_EQ(icon.state, CMainWnd::kNoDaemon);
}

// Without a given address tries 4 to 6 would add three broadcasts, nine datagrams in all; a given
// one turns the broadcast off and leaves six.
TEST_F(TrayFixture, GivenAddressIsAskedAloneAndNeverBroadcast) {
    Start("10.9.8.7");
    for (int attempt = 0; attempt < 6; ++attempt) {
        Tick();
        Expire();
    }
    ASSERT_EQ(network.sent.size(), 6u);
    for (const SentDatagram& datagram : network.sent) EXPECT_EQ(datagram.host, "10.9.8.7");
}

TEST_F(TrayFixture, UnreachableBroadcastIsLeftOutOfTheNextRequest) {
    // 10065 is WSAEHOSTUNREACH, one of the two codes that SendBroadcast passes on instead of
    // swallowing.
    network.failingHosts["255.255.255.255"] = 10065;
    Start();
    for (int attempt = 0; attempt < 3; ++attempt) {
        Tick();
        Expire();
    }
    const size_t before = network.sent.size();
    // The throw skips the raising of the count, so the next tick is still the fourth try and only
    // m_BroadcastBlocked holds the broadcast back.
    Tick(); // the broadcast fails, the tick ends
    EXPECT_EQ(network.sent.size(), before);
    Tick(); // the direct request goes alone
    ASSERT_EQ(network.sent.size(), before + 1);
    EXPECT_EQ(network.sent.back().host, "127.0.0.1");
    EXPECT_FALSE(network.sent.back().broadcast);
    // Once that request's timer has run out the broadcast is tried again.
    Expire();
    Tick();
    // Still only one more: the broadcast is attempted, fails again and ends the tick before the
    // direct request, which shows that the block was lifted.
    EXPECT_EQ(network.sent.size(), before + 1);
}

TEST_F(TrayFixture, BroadcastRefusedForAnotherReasonDoesNotHoldBackTheDirectRequest) {
    // 10013 is WSAEACCES, which isn't an unreachable code, so SendBroadcast returns normally and
    // the direct request leaves in the same tick.
    network.failingHosts["255.255.255.255"] = 10013;
    Start();
    for (int attempt = 0; attempt < 3; ++attempt) {
        Tick();
        Expire();
    }
    const size_t before = network.sent.size();
    Tick();
    ASSERT_EQ(network.sent.size(), before + 1);
    EXPECT_EQ(network.sent.back().host, "127.0.0.1");
}

TEST_F(TrayFixture, DiscoveryReplyIsTakenOnlyWithTheCurrentSequence) {
    Start();
    Tick();
    // A copy, because Last points into `sent` and a later send may move its elements.
    const SentDatagram discovery = *network.Last(remote::kOwnAddress);
    // A reply one number behind, as a late answer to an earlier request would be, is read and
    // dropped while the wait goes on, so the right one is still taken on the next tick.
    FakeNetwork::Answer(discovery, FakeNetwork::Reply(discovery.Sequence() - 1, 1, "127.0.0.1"));
    Tick();
    EXPECT_FALSE(window->Connected());
    FakeNetwork::Answer(discovery, FakeNetwork::Reply(discovery.Sequence(), 1, "127.0.0.1"));
    Tick();
    EXPECT_TRUE(window->Connected());
    EXPECT_EQ(window->DaemonAddress(), "127.0.0.1");
    EXPECT_EQ(icon.state, CMainWnd::kIdle);
}

// A status other than 1 clears m_Waiting without connecting. The second request therefore goes out
// one poll interval later, and the reply timer needn't run out first.
TEST_F(TrayFixture, RefusedDiscoveryReplyEndsTheWait) {
    Start();
    Tick();
    const SentDatagram discovery = *network.Last(remote::kOwnAddress);
    FakeNetwork::Answer(discovery, FakeNetwork::Reply(discovery.Sequence(), 0, ""));
    Tick();
    EXPECT_FALSE(window->Connected());
    Tick(); // the next request goes out at once
    EXPECT_EQ(network.Count(remote::kOwnAddress), 2u);
}

TEST_F(TrayFixture, AllAddressesAnswerMeansTheSender) {
    Start("", {Network("192.168.1.2", "255.255.255.0")});
    Tick();
    const SentDatagram discovery = *network.Last(remote::kOwnAddress);
    FakeNetwork::Answer(discovery, FakeNetwork::Reply(discovery.Sequence(), 1, "0.0.0.0"), "192.168.1.20");
    Tick();
    ASSERT_TRUE(window->Connected());
    EXPECT_EQ(window->DaemonAddress(), "192.168.1.20");
    Tick();
    EXPECT_EQ(network.Last(remote::kDialUpState)->host, "192.168.1.20");
}

// Replies that must not make anyone the daemon.
TEST_F(TrayFixture, ImpostorsAndBrokenDiscoveryRepliesAreRefused) {
    struct Case {
        const char* what;
        Bytes bytes; // the sequence bytes are filled in
        const char* sender;
        uint16_t port;
    };
    const Bytes good = FakeNetwork::Reply(0, 1, "127.0.0.1");
    const std::vector<Case> cases = {
        {"sender outside our networks", good, "203.0.113.9", 4295},
        {"sender on a network we don't have", good, "192.168.2.5", 4295},
        {"another port", good, "127.0.0.1", 5000},
        {"a host name as payload", FakeNetwork::Reply(0, 1, "evil.example"), "127.0.0.1", 4295},
        {"a URL as payload", FakeNetwork::Reply(0, 1, "1.2.3.4/x"), "127.0.0.1", 4295},
        {"an empty payload", FakeNetwork::Reply(0, 1, ""), "127.0.0.1", 4295},
        {"three bytes", Bytes{0, 0, 1}, "127.0.0.1", 4295},
    };
    for (const Case& c : cases) {
        network.sent.clear();
        Start("", {Network("192.168.1.2", "255.255.255.0")});
        Tick();
        const SentDatagram discovery = *network.Last(remote::kOwnAddress);
        Bytes bytes = c.bytes;
        // The right sequence goes in, high byte first, so that a case is refused for its own flaw
        // and not for a wrong number. For sequence 2 the bytes are 0 and 2.
        bytes[0] = static_cast<uint8_t>(discovery.Sequence() >> 8);
        bytes[1] = static_cast<uint8_t>(discovery.Sequence() & 0xFF);
        FakeNetwork::Answer(discovery, bytes, c.sender, c.port);
        Tick();
        EXPECT_FALSE(window->Connected()) << c.what;
        EXPECT_TRUE(window->DaemonAddress().empty()) << c.what;
    }
}

TEST_F(TrayFixture, PayloadIsNeverReadPastTheDatagram) {
    Start();
    Tick();
    const SentDatagram discovery = *network.Last(remote::kOwnAddress);
    // The length byte claims 200 bytes; only the address itself came.
    Bytes bytes = FakeNetwork::Reply(discovery.Sequence(), 1, "127.0.0.1");
    // Reply builds 4 head bytes, 9 of address and 1 value byte; without the last, 13 are left, of
    // which 9 are payload whatever the length byte says.
    bytes.pop_back();
    bytes[3] = 200;
    FakeNetwork::Answer(discovery, bytes);
    Tick();
    ASSERT_TRUE(window->Connected());
    EXPECT_EQ(window->DaemonAddress(), "127.0.0.1");
}

TEST_F(TrayFixture, GivenAddressAndLocalNetworksAreBelieved) {
    Start("10.9.8.7");
    Tick();
    const SentDatagram discovery = *network.Last(remote::kOwnAddress);
    FakeNetwork::Answer(discovery, FakeNetwork::Reply(discovery.Sequence(), 1, "10.9.8.7"), "10.9.8.7");
    Tick();
    EXPECT_TRUE(window->Connected());
}

TEST_F(TrayFixture, StateBytesBecomeIconStatesAndRepeatsLeaveTheIcon) {
    Start();
    Connect();
    // A state byte n becomes kIdle + n for 0 to 4. Connect leaves the icon idle, so the first row
    // changes nothing and the last shows the way back from kDialLock.
    const std::vector<std::pair<uint8_t, int>> table = {
        {0, CMainWnd::kIdle},       {1, CMainWnd::kOnline},   {2, CMainWnd::kDialFailed},
        {3, CMainWnd::kDialling},   {4, CMainWnd::kDialLock}, {0, CMainWnd::kIdle},
    };
    for (const auto& [stateByte, iconState] : table) {
        AnswerState(stateByte);
        EXPECT_EQ(icon.state, iconState) << "state byte " << int(stateByte);
        const int changes = icon.changes;
        AnswerState(stateByte);
        EXPECT_EQ(icon.changes, changes) << "repeat of " << int(stateByte);
    }
    AnswerState(3);
    const int changes = icon.changes;
    AnswerState(5); // no such state: the icon stays
    EXPECT_EQ(icon.state, CMainWnd::kDialling);
    EXPECT_EQ(icon.changes, changes);
    // The unknown byte still counted as a sign of life: it ended the wait, so the reply timer
    // can't run out and lose the daemon.
    EXPECT_TRUE(window->Connected());
}

TEST_F(TrayFixture, StatusRepliesFromElsewhereOrTooShortAreIgnored) {
    Start();
    Connect();
    Tick();
    const SentDatagram poll = *network.Last(remote::kDialUpState);
    FakeNetwork::Answer(poll, FakeNetwork::Reply(poll.Sequence(), 1, "", 3), "127.0.0.2");
    FakeNetwork::Answer(poll, FakeNetwork::Reply(poll.Sequence(), 1, "", 3), "127.0.0.1", 4296);
    FakeNetwork::Answer(poll, Bytes{static_cast<uint8_t>(poll.Sequence() >> 8),
                                    static_cast<uint8_t>(poll.Sequence() & 0xFF), 1, 0});
    FakeNetwork::Answer(poll, FakeNetwork::Reply(poll.Sequence() + 1, 1, "", 3));
    // One tick reads all four and goes on waiting, since none of them clears m_Waiting.
    Tick();
    EXPECT_EQ(icon.state, CMainWnd::kIdle);
    FakeNetwork::Answer(poll, FakeNetwork::Reply(poll.Sequence(), 1, "", 3));
    Tick();
    EXPECT_EQ(icon.state, CMainWnd::kDialling);
}

TEST_F(TrayFixture, OneMissingStatusReplyGoesBackToDiscovery) {
    Start();
    Connect();
    AnswerState(1);
    Tick(); // a poll that gets no reply
    Expire();
    EXPECT_FALSE(window->Connected());
    EXPECT_TRUE(window->DaemonAddress().empty());
    EXPECT_EQ(icon.state, CMainWnd::kNoDaemon);
    // Counting by command keeps the menu queries, which use the same network while connected, out
    // of the number.
    const size_t discoveries = network.Count(remote::kOwnAddress);
    Tick();
    EXPECT_EQ(network.Count(remote::kOwnAddress), discoveries + 1);
    // The count of tries restarts at one: the broadcast comes with the third.
    Expire();
    Tick();
    EXPECT_EQ(network.sent.back().host, "127.0.0.1");
    Expire();
    const size_t before = network.sent.size();
    Tick();
    EXPECT_EQ(network.sent.size(), before + 2);
}

// The timer is set even so, and OnTimer stops short of PollDaemon while m_Socket is null.
TEST_F(TrayFixture, SocketFailureAtStartIsShownAndPollingStaysQuiet) {
    network.failOpen = 10024;
    Start();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0], "Fehler: Konnte Socket nicht erstellen. Fehler: 10024");
    Tick();
    EXPECT_TRUE(network.sent.empty());
}

// AnswerState ends with no reply outstanding, so after the restart m_Waiting is false and the very
// next tick sends a discovery request.
TEST_F(TrayFixture, TrayRestartShowsTheIconAgainAndLooksForTheDaemon) {
    Start();
    Connect();
    AnswerState(1);
    window->OnTaskbarCreated();
    EXPECT_EQ(icon.adds, 2);
    EXPECT_EQ(icon.state, CMainWnd::kNoDaemon);
    EXPECT_FALSE(window->Connected());
    const size_t discoveries = network.Count(remote::kOwnAddress);
    Tick();
    EXPECT_EQ(network.Count(remote::kOwnAddress), discoveries + 1);
}

} // namespace
