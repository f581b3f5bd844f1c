/*
 * Feeds raw SMTP DATA bytes to a receiver and checks what it writes as the message, where it stops
 * and how it judges the line ends. Receive() gathers message, completion and leftover bytes for
 * the tests that compare just those; tests that need the refusal, limit or header state drive a
 * receiver themselves. Many inputs are cut at awkward points, because a network read can end
 * anywhere, even between CR and LF, and the result must not depend on it. Each test builds fresh
 * receivers, so no state passes between them.
 */
#include "mail/SmtpDataReceiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Outcome {
    std::string message;
    bool complete = false;
    // Bytes not consumed as mail data: the tail of the read that held the end, then all later
    // reads unchanged.
    std::string rest;
};

// Feeds the reads in order, as a session would.
Outcome Receive(const std::vector<std::string>& reads, uint64_t maxBytes = SmtpDataReceiver::kNoLimit) {
    SmtpDataReceiver receiver(maxBytes);
    Outcome outcome;
    for (const std::string& read : reads) {
        // A completed receiver gets no further input; what follows belongs to the SMTP dialogue.
        if (outcome.complete) {
            outcome.rest += read;
            continue;
        }
        // Feed appends to the message and returns how many bytes of this read it consumed, so the
        // remainder starts at that offset.
        const size_t used = receiver.Feed(read, outcome.message);
        outcome.complete = receiver.Complete();
        outcome.rest += read.substr(used);
    }
    return outcome;
}

// One row of the table below, filled by position, so the field order must match the initialisers.
struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string message;
    bool complete;
    std::string rest;
};

TEST(SmtpDataReceiverTest, EndLineAndDots) {
    // The sender doubles a leading dot, and the receiver takes one off: "..x" becomes ".x". A lone
    // ".x" is passed as it stands, so both give the same text. ". " followed by CR LF is not the
    // end, since a space follows the dot.
    const std::vector<Case> cases = {
        {"empty message", {".\r\n"}, "", true, ""},
        {"plain", {"Subject: a\r\n\r\nbody\r\n.\r\n"}, "Subject: a\r\n\r\nbody\r\n", true, ""},
        {"stuffed single dot stays one dot", {"a\r\n..\r\nb\r\n.\r\n"}, "a\r\n.\r\nb\r\n", true, ""},
        {"stuffed dot line last in its read", {"a\r\n..\r\n", ".\r\n"}, "a\r\n.\r\n", true, ""},
        {"stuffed line split after its first dot", {"a\r\n.", ".x\r\n.\r\n"}, "a\r\n.x\r\n", true, ""},
        {"end line split across reads", {"a\r\n.", "\r", "\n"}, "a\r\n", true, ""},
        {"first line stuffed too", {"..x\r\n.\r\n"}, ".x\r\n", true, ""},
        {"single dot before text keeps its dot", {".x\r\n.\r\n"}, ".x\r\n", true, ""},
        {"commands behind the end are left", {"a\r\n.\r\nQUIT\r\n"}, "a\r\n", true, "QUIT\r\n"},
        {"no end yet", {"a\r\n. \r\n"}, "a\r\n. \r\n", false, ""},
    };
    for (const Case& c : cases) {
        const Outcome outcome = Receive(c.reads);
        EXPECT_EQ(outcome.message, c.message) << c.name;
        EXPECT_EQ(outcome.complete, c.complete) << c.name;
        EXPECT_EQ(outcome.rest, c.rest) << c.name;
    }
}

// A second message behind a line that some server takes for the end of the
// first: only CR LF "." CR LF ends the data, and a NUL, a bare CR or a bare LF
// refuses the message. A "." line with such a line end ends the data out of
// step (the session closes), so nothing behind it is read as commands.
TEST(SmtpDataReceiverTest, OtherEndLinesNeverEndAMessageThatIsTaken) {
    using namespace std::string_literals;
    const std::string second = "MAIL FROM:<evil@x.test>\r\nRCPT TO:<a@b>\r\nDATA\r\nforged\r\n.\r\n";
    // The s suffix keeps the embedded NULs; a plain literal converted to std::string would stop at
    // the first one.
    const std::string ends[] = {"\r\n\0.\r\n"s, "\r\n.\0\r\n"s, "\r\n.\r\0\n"s, "\r\0\n.\r\n"s,
                                "\n.\n"s,       "\r\n.\n"s,    "\n.\r\n"s,    "\r.\r\n"s,
                                "\r.\r"s};
    for (const std::string& end : ends) {
        const std::string data = "Subject: s\r\n\r\nbody" + end + second;
        // Whole, byte by byte and in threes, so that each foreign line end is also met split
        // between reads.
        for (size_t cut : {data.size(), size_t{1}, size_t{3}}) {
            std::vector<std::string> reads;
            for (size_t at = 0; at < data.size(); at += cut) reads.push_back(data.substr(at, cut));
            SmtpDataReceiver receiver;
            std::string message;
            // Sums the consumed bytes over all reads. The data closes with a proper end line, so a
            // total below data.size() shows that the receiver stopped before it.
            size_t used = 0;
            for (const std::string& read : reads) {
                if (receiver.Complete()) break;
                used += receiver.Feed(read, message);
            }
            const std::string shown = "end " + std::to_string(&end - ends) + " in reads of " + std::to_string(cut);
            EXPECT_TRUE(receiver.Refused()) << shown;
            // Ended at the foreign end line, out of step: never a message taken.
            EXPECT_TRUE(receiver.Complete()) << shown;
            EXPECT_TRUE(receiver.EndedOutOfStep()) << shown;
            EXPECT_EQ(message.find("forged"), std::string::npos) << shown;
            EXPECT_LT(used, data.size()) << shown;
        }
    }
}

TEST(SmtpDataReceiverTest, BareLineEndsAndNulRefuseTheMessageAtItsTrueEnd) {
    using namespace std::string_literals;
    for (const std::string& data : {"a\nb\r\n.\r\nQUIT\r\n"s, "a\rb\r\n.\r\nQUIT\r\n"s, "a\0b\r\n.\r\nQUIT\r\n"s,
                                    "Subject: s\r\n\r\n" + std::string(20000, 'x') + "\rx\r\n.\r\nQUIT\r\n"}) {
        const Outcome outcome = Receive({data});
        EXPECT_TRUE(outcome.complete);
        // Receive() doesn't hand out the refusal state, so the same data goes through a second
        // receiver.
        SmtpDataReceiver receiver;
        std::string message;
        receiver.Feed(data, message);
        EXPECT_TRUE(receiver.Refused()) << data.substr(0, 20);
        // The true end keeps the dialogue in step: the next command is left.
        EXPECT_FALSE(receiver.EndedOutOfStep()) << data.substr(0, 20);
        EXPECT_EQ(outcome.rest, "QUIT\r\n");
    }
    // A CR LF split where a long line is handed out in pieces is a line end.
    const Outcome split = Receive({std::string(8191, 'x') + "\r", "\n.\r\n"});
    EXPECT_TRUE(split.complete);
    EXPECT_EQ(split.message, std::string(8191, 'x') + "\r\n");
    SmtpDataReceiver receiver;
    std::string message;
    receiver.Feed(std::string(8191, 'x') + "\r", message);
    receiver.Feed("\n.\r\n", message);
    EXPECT_FALSE(receiver.Refused());
}

TEST(SmtpDataReceiverTest, ClientEnvelopeLinesAreDroppedFromTheHeaderOnly) {
    // Names match in any letter case, and the folded continuation goes with its dropped line.
    // After the empty line the same name is body text and stays.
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
    // The block includes the closing empty line; the X-Priority line behind it is body and must
    // not show up.
    EXPECT_EQ(receiver.HeaderBlock(), "Subject: s\r\nX-Priority: 1\r\n\r\n");

    SmtpDataReceiver large;
    const std::string header = "X-Long: " + std::string(1000, 'a') + "\r\n";
    // 100 lines of 1010 bytes with no empty line, so the header never ends by itself and only the
    // cap holds the block down.
    for (int i = 0; i < 100; ++i) large.Feed(header, message);
    EXPECT_LE(large.HeaderBlock().size(), SmtpDataReceiver::kMaxHeaderBlock);
}

TEST(SmtpDataReceiverTest, LongLinesPassWholeAndTheLimitStopsWriting) {
    const std::string line(20000, 'x');
    // The line is split after 9000 of its 20000 characters; only the stuffed dot may be missing
    // from the result.
    Outcome outcome = Receive({".." + line.substr(0, 9000), line.substr(9000) + "\r\n.\r\n"});
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.message, "." + line + "\r\n");

    SmtpDataReceiver receiver(10);
    std::string message;
    receiver.Feed("12345\r\n", message);
    EXPECT_FALSE(receiver.OverLimit());
    // The first line took 7 of 10 bytes; another 7 would make 14, so this line is left out whole.
    // The end line must still be recognised, or the session would go on waiting for data.
    receiver.Feed("67890\r\n.\r\n", message);
    EXPECT_TRUE(receiver.Complete());
    EXPECT_TRUE(receiver.OverLimit());
    EXPECT_EQ(message, "12345\r\n");
    EXPECT_EQ(receiver.Size(), 7u);
}

} // namespace
