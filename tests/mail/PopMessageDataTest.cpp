// RETR data back to the message: the end line, stuffed dots and envelope
// lines, whatever the pieces the network cuts the reply into.
#include "mail/PopMessageData.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Fed {
    std::string stored;
    bool complete = false;
    size_t largestHeld = 0;
};

// Feeds the reply data in pieces of `size` bytes (0: all at once), as from
// a server whose lines end in CR LF or, with `crLfLines` false, in LF.
Fed Feed(const std::string& data, size_t size, bool crLfLines = true) {
    PopMessageData message(crLfLines);
    Fed fed;
    const size_t step = size == 0 ? data.size() : size;
    for (size_t at = 0; at < data.size() && !fed.complete; at += step) {
        bool stored = false;
        fed.complete = message.Add(std::string_view(data).substr(at, step), [&](std::string_view piece) {
            fed.stored.append(piece);
            return true;
        }, stored);
        EXPECT_TRUE(stored);
        fed.largestHeld = std::max(fed.largestHeld, at + std::min(step, data.size() - at) - fed.stored.size());
    }
    return fed;
}

struct Case {
    const char* name;
    std::string data;
    std::string message;
};

const std::string kLong = std::string(5000, 'x');

const Case kCases[] = {
    {"plain", "Subject: a\r\n\r\nbody\r\n.\r\n", "Subject: a\r\n\r\nbody\r\n"},
    {"two dots become one", "S: a\r\n\r\n..\r\n..x\r\n...\r\n.\r\n", "S: a\r\n\r\n.\r\n.x\r\n..\r\n"},
    {"header lines are unstuffed too", "..S: a\r\n\r\nb\r\n.\r\n", ".S: a\r\n\r\nb\r\n"},
    {"first body line", "S: a\r\n\r\n..x\r\n.\r\n", "S: a\r\n\r\n.x\r\n"},
    {"a dot inside a line stays", "S: a\r\n\r\na.b\r\n .\r\n.\r\n", "S: a\r\n\r\na.b\r\n .\r\n"},
    {"bare LF lines", "S: a\n\n..x\r\n.\r\n", "S: a\n\n.x\r\n"},
    {"nothing after the end line", "S: a\r\n\r\nb\r\n.\r\n+OK next\r\n", "S: a\r\n\r\nb\r\n"},
    {"sender envelope lines dropped",
     "X-MailTo-Ixta-Server: evil@x.test\r\n\tmore@x.test\r\nx-mailfr-ixta-server: s@x\r\nS: a\r\n\r\n"
     "X-MailTo-Ixta-Server: body stays\r\n.\r\n",
     "S: a\r\n\r\nX-MailTo-Ixta-Server: body stays\r\n"},
    {"a long line passes whole", "S: a\r\n\r\n." + kLong + "\r\n.\r\n", "S: a\r\n\r\n" + kLong + "\r\n"},
    {"a long line ending in a dot line", "S: a\r\n\r\n" + kLong + ".\r\n.\r\n", "S: a\r\n\r\n" + kLong + ".\r\n"},
    {"empty message", ".\r\n", ""},
    // Lines that some reader takes for the end are lines of the message: the
    // data ends only at CR LF "." CR LF, and NUL bytes leave the stored
    // message only after that was looked for.
    {"NUL before the dot", std::string("S: a\r\n\r\nb\r\n\0.\r\n+OK\r\nc\r\n.\r\n", 26),
     "S: a\r\n\r\nb\r\n.\r\n+OK\r\nc\r\n"},
    {"NUL behind the dot", std::string("S: a\r\n\r\nb\r\n.\0\r\nc\r\n.\r\n", 21), "S: a\r\n\r\nb\r\n\r\nc\r\n"},
    {"NUL inside the CR LF", std::string("S: a\r\n\r\nb\r\0\n.\r\nc\r\n.\r\n", 21), "S: a\r\n\r\nb\r\n\r\nc\r\n"},
    {"LF dot LF", "S: a\r\n\r\nb\n.\nc\r\n.\r\n", "S: a\r\n\r\nb\n\nc\r\n"},
    {"CR LF dot LF", "S: a\r\n\r\nb\r\n.\nc\r\n.\r\n", "S: a\r\n\r\nb\r\n\nc\r\n"},
    {"LF dot CR LF", "S: a\r\n\r\nb\n.\r\nc\r\n.\r\n", "S: a\r\n\r\nb\n\r\nc\r\n"},
    {"a long line's CR LF split where it is written on",
     "S: a\r\n\r\n" + std::string(PopMessageData::kMaxHeldLine, 'x') + "\r\n.\r\n",
     "S: a\r\n\r\n" + std::string(PopMessageData::kMaxHeldLine, 'x') + "\r\n"},
};

TEST(PopMessageDataTest, EveryCutGivesTheSameMessage) {
    for (const Case& c : kCases) {
        for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{1024}}) {
            const Fed fed = Feed(c.data, size);
            EXPECT_TRUE(fed.complete) << c.name << " in pieces of " << size;
            EXPECT_EQ(fed.stored, c.message) << c.name << " in pieces of " << size;
        }
    }
}

// A server whose status line ends in a bare LF ends its lines so: a "."
// line behind any LF ends its data.
TEST(PopMessageDataTest, AServerOfLfLinesEndsItsDataAtLfDotLf) {
    const Case cases[] = {
        {"LF lines", "S: a\n\n..x\nb\n.\n+OK next\n", "S: a\n\n.x\nb\n"},
        {"CR LF end line", "S: a\n\nb\r\n.\r\n", "S: a\n\nb\r\n"},
        {"LF dot CR LF", "S: a\n\nb\n.\r\n", "S: a\n\nb\n"},
    };
    for (const Case& c : cases) {
        for (size_t size : {size_t{0}, size_t{1}, size_t{2}}) {
            const Fed fed = Feed(c.data, size, false);
            EXPECT_TRUE(fed.complete) << c.name << " in pieces of " << size;
            EXPECT_EQ(fed.stored, c.message) << c.name << " in pieces of " << size;
        }
    }
    EXPECT_TRUE(PopMessageData::StatusLineEndsInCrLf("+OK\r\nS: a\n"));
    EXPECT_FALSE(PopMessageData::StatusLineEndsInCrLf("+OK\nS: a\r\n"));
}

TEST(PopMessageDataTest, WithoutTheEndLineTheMessageIsNotComplete) {
    for (const std::string& data : {std::string("S: a\r\n\r\nb\r\n"), std::string("S: a\r\n\r\nb\r\n.x\r\n"),
                                    std::string("S: a\r\n\r\nb\r\n."), std::string("S: a\r\n\r\nb\r\n.\r"),
                                    std::string("S: a\n\nb\n.\n")})
        EXPECT_FALSE(Feed(data, 0).complete) << data;
}

TEST(PopMessageDataTest, HoldsOnlyTheLineInProgress) {
    std::string data = "S: a\r\n\r\n";
    for (int i = 0; i < 20000; ++i) data += "line " + std::to_string(i) + "\r\n";
    data += std::string(100000, 'y') + "\r\n.\r\n";
    const Fed fed = Feed(data, 65535);
    EXPECT_TRUE(fed.complete);
    EXPECT_LE(fed.largestHeld, PopMessageData::kMaxHeldLine);
    EXPECT_EQ(fed.stored.size(), data.size() - 3);
}

TEST(PopMessageDataTest, AFailedWriteIsReported) {
    PopMessageData message;
    bool stored = true;
    message.Add("S: a\r\n", [](std::string_view) { return false; }, stored);
    EXPECT_FALSE(stored);
}

} // namespace
