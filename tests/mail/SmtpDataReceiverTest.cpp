#include "mail/SmtpDataReceiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Outcome {
    std::string message;
    bool complete = false;
    std::string rest;
};

// Feeds the reads in order, as a session would.
Outcome Receive(const std::vector<std::string>& reads, uint64_t maxBytes = SmtpDataReceiver::kNoLimit) {
    SmtpDataReceiver receiver(maxBytes);
    Outcome outcome;
    for (const std::string& read : reads) {
        if (outcome.complete) {
            outcome.rest += read;
            continue;
        }
        const size_t used = receiver.Feed(read, outcome.message);
        outcome.complete = receiver.Complete();
        outcome.rest += read.substr(used);
    }
    return outcome;
}

struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string message;
    bool complete;
    std::string rest;
};

TEST(SmtpDataReceiverTest, EndLineDotsAndNulBytes) {
    using namespace std::string_literals;
    const std::vector<Case> cases = {
        {"empty message", {".\r\n"}, "", true, ""},
        {"plain", {"Subject: a\r\n\r\nbody\r\n.\r\n"}, "Subject: a\r\n\r\nbody\r\n", true, ""},
        {"stuffed single dot stays one dot", {"a\r\n..\r\nb\r\n.\r\n"}, "a\r\n.\r\nb\r\n", true, ""},
        {"stuffed dot line last in its read", {"a\r\n..\r\n", ".\r\n"}, "a\r\n.\r\n", true, ""},
        {"stuffed line split after its first dot", {"a\r\n.", ".x\r\n.\r\n"}, "a\r\n.x\r\n", true, ""},
        {"end line split across reads", {"a\r\n.", "\r", "\n"}, "a\r\n", true, ""},
        {"first line stuffed too", {"..x\r\n.\r\n"}, ".x\r\n", true, ""},
        {"single dot before text keeps its dot", {".x\r\n.\r\n"}, ".x\r\n", true, ""},
        {"NUL bytes dropped", {"a\0\0b\r\n\0.\r\n"s}, "ab\r\n", true, ""},
        {"bare LF message ends at LF dot LF", {"a\nb\n.\n"}, "a\nb\n", true, ""},
        {"commands behind the end are left", {"a\r\n.\r\nQUIT\r\n"}, "a\r\n", true, "QUIT\r\n"},
        {"LF dot CR LF in a CRLF message is data", {"a\r\nb\n.\r\nc\r\n.\r\n"}, "a\r\nb\n.\r\nc\r\n", true, ""},
        {"LF dot LF in a CRLF message is data", {"a\r\n.\nMAIL FROM:<x>\r\n.\r\n"}, "a\r\n.\nMAIL FROM:<x>\r\n", true, ""},
        {"CR dot CR LF is data", {"a\r.\r\nb\r\n.\r\n"}, "a\r.\r\nb\r\n", true, ""},
        {"no end yet", {"a\r\n. \r\n"}, "a\r\n. \r\n", false, ""},
    };
    for (const Case& c : cases) {
        const Outcome outcome = Receive(c.reads);
        EXPECT_EQ(outcome.message, c.message) << c.name;
        EXPECT_EQ(outcome.complete, c.complete) << c.name;
        EXPECT_EQ(outcome.rest, c.rest) << c.name;
    }
}

TEST(SmtpDataReceiverTest, ClientEnvelopeLinesAreDroppedFromTheHeaderOnly) {
    const Outcome outcome = Receive({"X-MailTo-Ixta-Server: victim@far.example\r\n x-mailfr-ixta-server: folded\r\n",
                                     "Subject: s\r\nx-mailfr-ixta-server: a@b\r\n\r\n",
                                     "X-MailTo-Ixta-Server: in the body\r\n.\r\n"});
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.message, "Subject: s\r\n\r\nX-MailTo-Ixta-Server: in the body\r\n");
}

TEST(SmtpDataReceiverTest, HeaderBlockEndsAtTheEmptyLineAndIsBounded) {
    SmtpDataReceiver receiver;
    std::string message;
    receiver.Feed("Subject: s\r\nX-Priority: 1\r\n\r\nX-Priority: body\r\n", message);
    EXPECT_EQ(receiver.HeaderBlock(), "Subject: s\r\nX-Priority: 1\r\n\r\n");

    SmtpDataReceiver large;
    const std::string header = "X-Long: " + std::string(1000, 'a') + "\r\n";
    for (int i = 0; i < 100; ++i) large.Feed(header, message);
    EXPECT_LE(large.HeaderBlock().size(), SmtpDataReceiver::kMaxHeaderBlock);
}

TEST(SmtpDataReceiverTest, LongLinesPassWholeAndTheLimitStopsWriting) {
    const std::string line(20000, 'x');
    Outcome outcome = Receive({".." + line.substr(0, 9000), line.substr(9000) + "\r\n.\r\n"});
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.message, "." + line + "\r\n");

    SmtpDataReceiver receiver(10);
    std::string message;
    receiver.Feed("12345\r\n", message);
    EXPECT_FALSE(receiver.OverLimit());
    receiver.Feed("67890\r\n.\r\n", message);
    EXPECT_TRUE(receiver.Complete());
    EXPECT_TRUE(receiver.OverLimit());
    EXPECT_EQ(message, "12345\r\n");
    EXPECT_EQ(receiver.Size(), 7u);
}

} // namespace
