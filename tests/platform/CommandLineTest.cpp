/*
 * Runs one table of command lines through the splitter and compares each resulting argument list
 * with the expected one, covering blanks, quotes, backslashes and shell characters, which stay
 * plain text.
 */
#include "platform/CommandLine.h"

#include <gtest/gtest.h>

using platform::SplitWindowsCommandLine;
using Args = std::vector<std::string>;

TEST(SplitWindowsCommandLine, FollowsTheRulesOfAWindowsProgram) {
    struct Case {
        const char* line;
        Args expected;
    };
    // In a\\\"b c the first two backslashes make one and the third escapes the quote, so no
    // quoting opens and the blank still splits.
    const Case cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"  a   b  ", {"a", "b"}},
        {R"("a b" c)", {"a b", "c"}},
        {R"(x"y z"w)", {"xy zw"}},
        {R"("" a "")", {"", "a", ""}},
        {R"(C:\dir\file.txt C:\dir\)", {R"(C:\dir\file.txt)", R"(C:\dir\)"}},
        {R"(\"quoted\")", {R"("quoted")"}},
        {R"(a\\"b c")", {R"(a\b c)"}},
        {R"(a\\\"b c)", {R"(a\"b)", "c"}},
        {R"("a\\" b)", {R"(a\)", "b"}},
        {R"("a""b" c)", {R"(a"b)", "c"}},
        {R"("open to the end)", {"open to the end"}},
        {"$HOME *.txt ; rm -rf / | x > y", {"$HOME", "*.txt", ";", "rm", "-rf", "/", "|", "x", ">", "y"}},
        {"line\nbreak", {"line\nbreak"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitWindowsCommandLine(c.line), c.expected) << "line: " << c.line;
}
