// What RETR and TOP make of a stored message, fed in chunks as the session
// reads it.
#include "mailbox/PopMessageStream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Stream(PopMessageStream stream, const std::string& message, size_t chunk) {
    std::string out;
    for (size_t at = 0; at < message.size() && !stream.Complete(); at += chunk)
        stream.Feed(message.data() + at, std::min(chunk, message.size() - at), out);
    stream.Finish(out);
    return out;
}

TEST(PopMessageStream, RetrStuffsDotsAndEndsTheReply) {
    struct Case {
        const char* message;
        const char* sent;
    } cases[] = {
        {"Subject: a\r\n\r\nbody\r\n", "Subject: a\r\n\r\nbody\r\n.\r\n"},
        {".starts\r\n.\r\n..two\r\nmid.dle\r\n", "..starts\r\n..\r\n...two\r\nmid.dle\r\n.\r\n"},
        // No CR LF at the end: the terminator comes on a line of its own.
        {"no line end", "no line end\r\n.\r\n"},
        {"bare\n.lf\n", "bare\n..lf\n\r\n.\r\n"},
        {"", "\r\n.\r\n"},
    };
    for (const Case& c : cases)
        for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{4096}})
            EXPECT_EQ(Stream(PopMessageStream::WholeMessage(), c.message, chunk), c.sent)
                << c.message << " in chunks of " << chunk;
}

TEST(PopMessageStream, RetrStuffsADotAtTheBoundaryOfTwoChunks) {
    const size_t chunk = 32768;
    // A line that begins with the second chunk's first byte, and a CR LF
    // split over the second boundary before a line with a dot.
    std::string message(chunk - 2, 'a');
    message += "\r\n.dot\r\n";
    message += std::string(2 * chunk - 1 - message.size(), 'b');
    message += "\r\n.end\r\n";
    ASSERT_EQ(message[chunk], '.');
    ASSERT_EQ(message[2 * chunk], '\n');
    std::string expected(chunk - 2, 'a');
    expected += "\r\n..dot\r\n" + std::string(2 * chunk - 1 - (chunk + 6), 'b') + "\r\n..end\r\n.\r\n";
    EXPECT_EQ(Stream(PopMessageStream::WholeMessage(), message, chunk), expected);
}

// A reader that drops NULs or ends lines at a lone CR must find the end line
// only at the end: NULs are left out, and the dots they hid are doubled.
TEST(PopMessageStream, NulsAreLeftOutAndNoLineOfTheMessageReadsAsTheEnd) {
    using namespace std::string_literals;
    struct Case {
        std::string message;
        int64_t topLines; // RETR when -2
        std::string sent;
    } cases[] = {
        {"a\r\n\0.\r\nb\r\n"s, -2, "a\r\n..\r\nb\r\n.\r\n"},
        {"a\r.\r\n\0"s, -2, "a\r..\r\n.\r\n"},
        {"S: a\r\n\r\n\0.\r\nx\r.\r\n"s, -1, "S: a\r\n\r\n..\r\nx\r..\r\n.\r\n"},
        // A line of NULs alone is the empty line that ends the head, as the client reads it.
        {"S: a\r\n\0\r\nbody\r\n"s, 0, "S: a\r\n\r\n.\r\n"},
    };
    for (const Case& c : cases)
        for (size_t chunk : {size_t{1}, size_t{2}, size_t{4096}}) {
            auto stream = c.topLines == -2 ? PopMessageStream::WholeMessage() : PopMessageStream::HeadAndLines(c.topLines);
            EXPECT_EQ(Stream(stream, c.message, chunk), c.sent) << c.topLines << " in chunks of " << chunk;
        }
}

TEST(PopMessageStream, TopSendsTheHeadAndAsManyBodyLinesAsAsked) {
    const std::string message = "From: a\r\nSubject: b\r\n\r\none\r\n.two\r\nthree\r\n";
    struct Case {
        int64_t lines;
        const char* sent;
    } cases[] = {
        {0, "From: a\r\nSubject: b\r\n\r\n.\r\n"},
        {1, "From: a\r\nSubject: b\r\n\r\none\r\n.\r\n"},
        {2, "From: a\r\nSubject: b\r\n\r\none\r\n..two\r\n.\r\n"},
        {99, "From: a\r\nSubject: b\r\n\r\none\r\n..two\r\nthree\r\n.\r\n"},
        {-1, "From: a\r\nSubject: b\r\n\r\none\r\n..two\r\nthree\r\n.\r\n"},
    };
    for (const Case& c : cases)
        for (size_t chunk : {size_t{1}, size_t{5}, size_t{4096}})
            EXPECT_EQ(Stream(PopMessageStream::HeadAndLines(c.lines), message, chunk), c.sent)
                << c.lines << " lines in chunks of " << chunk;
}

TEST(PopMessageStream, TopEndsEveryLineWithCrLf) {
    struct Case {
        const char* message;
        int64_t lines;
        const char* sent;
    } cases[] = {
        // No empty line: the message is all head and goes whole.
        {"A: 1\r\nB: 2", 0, "A: 1\r\nB: 2\r\n.\r\n"},
        {"A: 1\n\nbody\nmore\n", 1, "A: 1\r\n\r\nbody\r\n.\r\n"},
        {"A: 1\r\n\r\nlast line", -1, "A: 1\r\n\r\nlast line\r\n.\r\n"},
        {"A: x\ry\r\n\r\n", 0, "A: x\ry\r\n\r\n.\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Stream(PopMessageStream::HeadAndLines(c.lines), c.message, 3), c.sent) << c.message;
}

TEST(PopMessageStream, TopKeepsALongLineWhole) {
    const std::string longLine(5000, 'x');
    const std::string message = "A: 1\r\n\r\n" + longLine + "\r\nsecond\r\n";
    EXPECT_EQ(Stream(PopMessageStream::HeadAndLines(1), message, 1000), "A: 1\r\n\r\n" + longLine + "\r\n.\r\n");
}

} // namespace
