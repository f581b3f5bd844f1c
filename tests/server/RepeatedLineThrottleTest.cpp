#include "server/RepeatedLineThrottle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Clock = RepeatedLineThrottle::Clock;
using namespace std::chrono_literals;

} // namespace

TEST(RepeatedLineThrottle, IdenticalLinesOfOneSourceAtMostOncePerSecondWithTheirCount) {
    RepeatedLineThrottle throttle;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(throttle.Pass("A", "bad datagram", t0), "bad datagram");
    EXPECT_EQ(throttle.Pass("A", "bad datagram", t0 + 100ms), std::nullopt);
    EXPECT_EQ(throttle.Pass("A", "bad datagram", t0 + 900ms), std::nullopt);
    // Another line or another source is not held back.
    EXPECT_EQ(throttle.Pass("A", "other line", t0 + 200ms), "other line");
    EXPECT_EQ(throttle.Pass("B", "bad datagram", t0 + 300ms), "bad datagram");
    EXPECT_EQ(throttle.NextDue(), t0 + 1s);
    // After the second the next identical line carries the count.
    EXPECT_EQ(throttle.Pass("A", "bad datagram", t0 + 1s), "bad datagram [2 weitere dieser Art ausgelassen]");
    EXPECT_EQ(throttle.Pass("A", "bad datagram", t0 + 2100ms), "bad datagram");
    EXPECT_EQ(throttle.NextDue(), std::nullopt);
}

TEST(RepeatedLineThrottle, CountsWithoutAFollowingLineAreWrittenOnceTheirSecondIsOver) {
    RepeatedLineThrottle throttle;
    const Clock::time_point t0 = Clock::now();
    throttle.Pass("A", "x", t0);
    for (int i = 1; i <= 999; ++i) throttle.Pass("A", "x", t0 + i * 100us);
    EXPECT_TRUE(throttle.TakeDue(t0 + 500ms).empty());
    EXPECT_EQ(throttle.TakeDue(t0 + 1s), std::vector<std::string>{"x [999 weitere dieser Art ausgelassen]"});
    EXPECT_TRUE(throttle.TakeDue(t0 + 3s).empty());
    EXPECT_EQ(throttle.NextDue(), std::nullopt);
}

// Lines that come after looks which found nothing due still come due: a
// window that opens later, and the one a count line opens, each end a second
// after they opened.
TEST(RepeatedLineThrottle, CountsOfLaterWindowsComeDueAfterLooksThatFoundNothing) {
    RepeatedLineThrottle throttle;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(throttle.Pass("A", "x", t0), "x");
    EXPECT_TRUE(throttle.TakeDue(t0 + 1s).empty());
    EXPECT_EQ(throttle.Pass("A", "x", t0 + 1500ms), "x");
    EXPECT_EQ(throttle.Pass("A", "x", t0 + 1600ms), std::nullopt);
    EXPECT_EQ(throttle.NextDue(), t0 + 2500ms);
    EXPECT_TRUE(throttle.TakeDue(t0 + 2400ms).empty());
    EXPECT_EQ(throttle.TakeDue(t0 + 2500ms), std::vector<std::string>{"x [1 weitere dieser Art ausgelassen]"});
    EXPECT_EQ(throttle.Pass("A", "x", t0 + 2700ms), std::nullopt);
    EXPECT_EQ(throttle.NextDue(), t0 + 3500ms);
    EXPECT_EQ(throttle.TakeDue(t0 + 3500ms), std::vector<std::string>{"x [1 weitere dieser Art ausgelassen]"});
}

// A client that varies the text it puts into a line (an IMAP command, a
// login name) is held to one line a second of that kind all the same; the
// count names the last line it stands for.
TEST(RepeatedLineThrottle, LinesOfOneKindAreThinnedOutTogetherWhateverTheClientsText) {
    RepeatedLineThrottle throttle;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(throttle.PassKind("IMAP", "unexpected: %s", "unexpected: a", t0), "unexpected: a");
    EXPECT_EQ(throttle.PassKind("IMAP", "unexpected: %s", "unexpected: b", t0 + 10ms), std::nullopt);
    EXPECT_EQ(throttle.PassKind("IMAP", "unexpected: %s", "unexpected: c", t0 + 20ms), std::nullopt);
    EXPECT_EQ(throttle.PassKind("IMAP", "other: %s", "other: a", t0 + 30ms), "other: a");
    EXPECT_EQ(throttle.TakeDue(t0 + 1s), std::vector<std::string>{"unexpected: c [2 weitere dieser Art ausgelassen]"});
    EXPECT_EQ(throttle.PassKind("IMAP", "unexpected: %s", "unexpected: d", t0 + 1500ms), std::nullopt);
    EXPECT_EQ(throttle.PassKind("IMAP", "unexpected: %s", "unexpected: e", t0 + 2s),
              "unexpected: e [1 weitere dieser Art ausgelassen]");
    // At the end of a pass the counts of windows not yet over are written too.
    throttle.PassKind("IMAP", "unexpected: %s", "unexpected: f", t0 + 2100ms);
    EXPECT_EQ(throttle.TakeAll(), std::vector<std::string>{"unexpected: f [1 weitere dieser Art ausgelassen]"});
    EXPECT_EQ(throttle.NextDue(), std::nullopt);
    EXPECT_EQ(throttle.PassKind("IMAP", "unexpected: %s", "unexpected: g", t0 + 2200ms), "unexpected: g");
}

// One client that causes lines of every kind it can, each with text of its
// own (hosts it asks for, commands), as fast as it likes: it gets its share
// of the window, and another client's line is written all the same.
TEST(RepeatedLineThrottle, OneAddresssFloodLeavesAnotherAddresssLinesWritten) {
    RepeatedLineThrottle throttle;
    const Clock::time_point t0 = Clock::now();
    int written = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string kind = "kind " + std::to_string(i % 20);
        written += throttle.PassClient("10.0.0.1", "Proxy", kind, kind + " host" + std::to_string(i), {},
                                       t0 + i * 100us).has_value();
    }
    EXPECT_EQ(written, RepeatedLineThrottle::kThinned.perAddress);
    EXPECT_EQ(throttle.PassClient("10.0.0.2", "Proxy", "kind 0", "kind 0 other host", {}, t0 + 300ms),
              "kind 0 other host");
    // Once the windows are over, a count line a kind tells of the rest, 2000
    // lines in all.
    const std::vector<std::string> counts = throttle.TakeDue(t0 + 2s);
    EXPECT_LE(counts.size(), 20u + RepeatedLineThrottle::kThinned.perAddress);
    int leftOut = 0;
    for (const std::string& line : counts) {
        const size_t open = line.rfind(" [");
        ASSERT_NE(open, std::string::npos) << line;
        leftOut += std::stoi(line.substr(open + 2));
    }
    EXPECT_EQ(written + leftOut, 2000);
}

// Many addresses at once: the window holds a bounded number of lines, and
// one count line a kind stands for the others.
TEST(RepeatedLineThrottle, ManyAddressesTogetherAreBoundedAndCounted) {
    RepeatedLineThrottle throttle;
    const Clock::time_point t0 = Clock::now();
    int written = 0;
    for (int address = 0; address < 1000; ++address)
        written += throttle
                       .PassClient("10.0." + std::to_string(address / 250) + "." + std::to_string(address % 250),
                                   "SMTP", "refused %s", "refused " + std::to_string(address), {}, t0 + address * 10us)
                       .has_value();
    EXPECT_EQ(written, RepeatedLineThrottle::kThinned.inAll);
    // A second after the first line left out.
    EXPECT_EQ(throttle.NextDue(), t0 + 100us + 1s);
    EXPECT_EQ(throttle.TakeDue(t0 + 2s), std::vector<std::string>{"refused 999 [990 weitere dieser Art ausgelassen]"});
    // Lines of no client share only the window's bound.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(throttle.Pass("Mail", "error " + std::to_string(i), t0 + 2s));
}

// Lines each of which the administrator needs (a blocked login pair): every
// address's are named, a few a window for one address, and a flood of other
// lines from many addresses takes nothing of their share.
TEST(RepeatedLineThrottle, LinesNamedEachAreWrittenForEveryAddressWithinItsBound) {
    RepeatedLineThrottle throttle;
    const Clock::time_point t0 = Clock::now();
    using Naming = RepeatedLineThrottle::Naming;
    for (int address = 0; address < 200; ++address)
        throttle.PassClient("10.1.0." + std::to_string(address), "Proxy", "failure", "failure", {}, t0);
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        const std::string line = std::string("blocked ") + address;
        EXPECT_EQ(throttle.PassClient(address, "Guard", "login block", line, Naming::Each, t0 + 1ms), line);
    }
    int written = 0;
    for (int user = 0; user < 12; ++user)
        written += throttle
                       .PassClient("10.0.0.4", "Guard", "login block", "blocked user" + std::to_string(user),
                                   Naming::Each, t0 + 2ms)
                       .has_value();
    EXPECT_EQ(written, RepeatedLineThrottle::kEach.perEntry);
    const std::vector<std::string> due = throttle.TakeDue(t0 + 2s);
    EXPECT_NE(std::find(due.begin(), due.end(), "blocked user11 [7 weitere dieser Art ausgelassen]"), due.end());
}
