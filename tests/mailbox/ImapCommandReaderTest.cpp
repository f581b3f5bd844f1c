#include "mailbox/ImapCommandReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Result = ImapCommandReader::Result;
using Take = Result (ImapCommandReader::*)(std::string&, ImapCommandReader::Progress&, std::string&) const;

uint64_t AppendLimit() { return 40; }

const ImapCommandReader::Options kSmall{32, 8, &AppendLimit};

// What the reader makes of `wire` handed over in pieces of `piece` bytes:
// each command as its text, each refusal as "<too long>" or "<too big: the
// command so far>", the end as "<fatal>". Whether the client is asked to go
// on depends on where the reads end: a continuation counts as more.
std::vector<std::string> Frame(const std::string& wire, size_t piece, Take take = &ImapCommandReader::Next) {
    const ImapCommandReader reader(kSmall);
    std::vector<std::string> got;
    std::string input;
    ImapCommandReader::Progress progress;
    for (size_t at = 0; at < wire.size(); at += piece) {
        input.append(wire, at, piece);
        for (;;) {
            std::string line;
            const Result result = (reader.*take)(input, progress, line);
            if (result == Result::kMore || result == Result::kContinue) break;
            if (result == Result::kFatal) {
                got.push_back("<fatal>");
                return got;
            }
            if (result == Result::kCommand) got.push_back(line);
            if (result == Result::kTooLong) got.push_back("<too long>");
            if (result == Result::kLiteralTooBig) got.push_back("<too big: " + line + ">");
        }
    }
    return got;
}

} // namespace

TEST(ImapCommandReader, FramesTheSameWhateverTheReadsAre) {
    const std::string full(32, 'x');
    const struct {
        const char* name;
        std::string wire;
        std::vector<std::string> commands;
    } cases[] = {
        {"two commands", "a NOOP\r\nb CHECK\r\n", {"a NOOP", "b CHECK"}},
        {"blank lines between commands", "\r\n\r\na NOOP\r\n\r\n", {"a NOOP"}},
        {"a bare LF ends no line", "a X\nY\r\n", {"a X\nY"}},
        {"trailing blanks go", "a NOOP  \r\n", {"a NOOP"}},
        {"no line yet", "a NOOP", {}},
        {"a line of the limit", full + "\r\nb\r\n", {full, "b"}},
        {"one byte over", full + "x\r\nb\r\n", {"<too long>", "b"}},
        {"no line end: refused once, its rest dropped", full + full + full + "\r\nb\r\n", {"<too long>", "b"}},
        {"a refused line's rest holds a CR", full + "x\r" + full + "\r\r\nb\r\n", {"<too long>", "b"}},
        {"a literal", "a LOGIN {3}\r\nbob pw\r\n", {"a LOGIN {3}\r\nbob pw"}},
        {"a literal's blanks stay", "a X {2}\r\n  \r\n", {"a X {2}\r\n  "}},
        {"a literal holding CR LF", "a X {4}\r\n\r\n\r\n y\r\n", {"a X {4}\r\n\r\n\r\n y"}},
        {"a literal ending in CR", "a X {1}\r\n\r\r\n", {"a X {1}\r\n\r"}},
        {"a non-synchronising literal", "a X {2+}\r\nab\r\n", {"a X {2}\r\nab"}},
        {"two literals", "a X {1+}\r\na {1+}\r\nb\r\n", {"a X {1}\r\na {1}\r\nb"}},
        {"an empty literal", "a X {0}\r\n\r\n", {"a X {0}\r\n"}},
        {"not a number", "a X {1a}\r\n", {"a X {1a}"}},
        {"no number", "a X {}\r\na X {+}\r\n", {"a X {}", "a X {+}"}},
        {"a literal of the limit", "a X {8+}\r\n12345678\r\n", {"a X {8}\r\n12345678"}},
        {"a literal over its limit", "a X {9}\r\nb NOOP\r\n", {"<too big: a X {9}>", "b NOOP"}},
        {"a number past 64 bits", "a X {99999999999999999999}\r\n", {"a X {99999999999999999999}"}},
        {"the largest number", "a X {9999999999999999999}\r\n", {"<too big: a X {9999999999999999999}>"}},
        {"a non-synchronising one over its limit", "a X {9+}\r\n123456789\r\n", {"<fatal>"}},
        {"an APPEND's own limit", "a APPEND INBOX {40+}\r\n" + full + "12345678\r\n",
         {"a APPEND INBOX {40}\r\n" + full + "12345678"}},
        {"over an APPEND's limit", "a append INBOX {41}\r\n", {"<too big: a append INBOX {41}>"}},
        {"the whole command is bounded", "a APPEND INBOX {30+}\r\n" + std::string(30, 'x') + " {20}\r\n",
         {"<too big: a APPEND INBOX {30}\r\n" + std::string(30, 'x') + " {20}>"}},
        {"a line after a literal is bounded on its own", "a X {1+}\r\n1" + full + "\r\nb\r\n",
         {"a X {1}\r\n1" + full, "b"}},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t{1}, size_t{3}, c.wire.size()})
            EXPECT_EQ(Frame(c.wire, piece), c.commands) << c.name << ", pieces of " << piece;
    }
}

// AUTHENTICATE's responses: a blank line is an answer, and nothing is a
// literal or trimmed; the line rules and the limit are the commands'.
TEST(ImapCommandReader, TakesPlainLinesTheSameWhateverTheReadsAre) {
    const std::string full(32, 'x');
    const struct {
        const char* name;
        std::string wire;
        std::vector<std::string> lines;
    } cases[] = {
        {"two responses", "dXNlcg==\r\n*\r\n", {"dXNlcg==", "*"}},
        {"a blank line counts", "\r\n\r\n", {"", ""}},
        {"blanks stay", " ab \r\n", {" ab "}},
        {"no literal", "a {3}\r\nxyz\r\n", {"a {3}", "xyz"}},
        {"a bare LF ends no line", "a\nb\r\n", {"a\nb"}},
        {"no line yet", "abc", {}},
        {"a line of the limit", full + "\r\nb\r\n", {full, "b"}},
        {"one byte over", full + "x\r\nb\r\n", {"<too long>", "b"}},
        {"no line end: refused once, its rest dropped", full + full + full + "\r\nb\r\n", {"<too long>", "b"}},
        {"a refused line's rest holds a CR", full + "x\r" + full + "\r\r\nb\r\n", {"<too long>", "b"}},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t{1}, size_t{3}, c.wire.size()})
            EXPECT_EQ(Frame(c.wire, piece, &ImapCommandReader::NextLine), c.lines) << c.name << ", pieces of " << piece;
    }
}

// A response refused before its end came: the session goes back to
// commands, whose framing drops the rest instead of taking it for one.
TEST(ImapCommandReader, CommandsDropTheRestOfARefusedResponse) {
    const ImapCommandReader reader(kSmall);
    ImapCommandReader::Progress progress;
    std::string input = std::string(33, 'x'), line;
    ASSERT_EQ(reader.NextLine(input, progress, line), Result::kTooLong);
    for (const char byte : std::string("yy\r\na NOOP\r\n")) {
        input += byte;
        const Result result = reader.Next(input, progress, line);
        if (result != Result::kMore) {
            EXPECT_EQ(result, Result::kCommand);
            EXPECT_EQ(line, "a NOOP");
            EXPECT_TRUE(input.empty());
            return;
        }
    }
    FAIL() << "no command came";
}

// The go-ahead is asked for only once the client has sent all up to the
// literal, and the command completes when its data follows.
TEST(ImapCommandReader, AsksForTheContinuationWhenTheClientWaits) {
    const ImapCommandReader reader(kSmall);
    ImapCommandReader::Progress progress;
    std::string input = "a LOGIN {3}\r\n", line;
    EXPECT_EQ(reader.Next(input, progress, line), Result::kContinue);
    input += "bo";
    EXPECT_EQ(reader.Next(input, progress, line), Result::kMore);
    input += "b pw\r\n";
    ASSERT_EQ(reader.Next(input, progress, line), Result::kCommand);
    EXPECT_EQ(line, "a LOGIN {3}\r\nbob pw");
    EXPECT_TRUE(input.empty());

    // Data sent ahead, or a non-synchronising literal: nobody waits.
    for (std::string ahead : {"a X {1}\r\nb", "a X {1+}\r\n"}) {
        EXPECT_EQ(reader.Next(ahead, progress, line), Result::kMore) << ahead;
        progress = {};
    }
}
