#include "server/RepeatedLineThrottle.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(throttle.Pass("A", "bad datagram", t0 + 1s), "bad datagram [2 more like it left out]");
    EXPECT_EQ(throttle.Pass("A", "bad datagram", t0 + 2100ms), "bad datagram");
    EXPECT_EQ(throttle.NextDue(), std::nullopt);
}

TEST(RepeatedLineThrottle, CountsWithoutAFollowingLineAreWrittenOnceTheirSecondIsOver) {
    RepeatedLineThrottle throttle;
    const Clock::time_point t0 = Clock::now();
    throttle.Pass("A", "x", t0);
    for (int i = 1; i <= 999; ++i) throttle.Pass("A", "x", t0 + i * 100us);
    EXPECT_TRUE(throttle.TakeDue(t0 + 500ms).empty());
    EXPECT_EQ(throttle.TakeDue(t0 + 1s), std::vector<std::string>{"x [999 more like it left out]"});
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
    EXPECT_EQ(throttle.TakeDue(t0 + 2500ms), std::vector<std::string>{"x [1 more like it left out]"});
    EXPECT_EQ(throttle.Pass("A", "x", t0 + 2700ms), std::nullopt);
    EXPECT_EQ(throttle.NextDue(), t0 + 3500ms);
    EXPECT_EQ(throttle.TakeDue(t0 + 3500ms), std::vector<std::string>{"x [1 more like it left out]"});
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
    EXPECT_EQ(throttle.TakeDue(t0 + 1s), std::vector<std::string>{"unexpected: c [2 more like it left out]"});
    EXPECT_EQ(throttle.PassKind("IMAP", "unexpected: %s", "unexpected: d", t0 + 1500ms), std::nullopt);
    EXPECT_EQ(throttle.PassKind("IMAP", "unexpected: %s", "unexpected: e", t0 + 2s),
              "unexpected: e [1 more like it left out]");
    // At the end of a pass the counts of windows not yet over are written too.
    throttle.PassKind("IMAP", "unexpected: %s", "unexpected: f", t0 + 2100ms);
    EXPECT_EQ(throttle.TakeAll(), std::vector<std::string>{"unexpected: f [1 more like it left out]"});
    EXPECT_EQ(throttle.NextDue(), std::nullopt);
    EXPECT_EQ(throttle.PassKind("IMAP", "unexpected: %s", "unexpected: g", t0 + 2200ms), "unexpected: g");
}
