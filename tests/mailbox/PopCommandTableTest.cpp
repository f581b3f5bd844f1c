/*
 * Checks three parts of the POP3 service without a connection: finding a command by its word,
 * reading a message number from an argument, and splitting a gateway login line into command, host
 * and port. Each test runs a table of inputs through one function and prints the input that
 * failed.
 */
#include "mailbox/PopCommandTable.h"
#include "mailbox/PopGatewayDial.h"

#include <gtest/gtest.h>

namespace {

TEST(PopCommandTable, FindsWholeWordsInAnyCase) {
    EXPECT_EQ(PopCommandTable::Find("capa"), PopCommandTable::kCapa);
    EXPECT_EQ(PopCommandTable::Find("Quit"), PopCommandTable::kQuit);
    EXPECT_EQ(PopCommandTable::Find("TOP"), PopCommandTable::kTop);
    for (const char* word : {"", "QUITX", "QUI", "TO", "STLS2", "XTND"})
        EXPECT_EQ(PopCommandTable::Find(word), PopCommandTable::kUnknown) << word;
}

TEST(PopCommandTable, ReadsMessageNumbers) {
    struct Case {
        const char* text;
        int64_t number;
    } cases[] = {
        {"1", 1},     {"  42", 42},   {"-1", -1},   {"+7", 7},       {"3 10", 3},        {"12abc", 12},
        {"", 0},      {"abc", 0},     {"-", 0},     {" 0", 0},
        // Huge values stay huge instead of wrapping into the range of the list.
        {"4294967297", 2147483648LL}, {"-99999999999999999999", -2147483648LL},
    };
    // Leading blanks are skipped and reading stops at the first character that is no digit; text
    // without digits gives 0. 4294967297 is 2^32 + 1, which cut to 32 bits would name message 1.
    for (const Case& c : cases) EXPECT_EQ(PopCommandTable::ReadNumber(c.text), c.number) << c.text;
}

TEST(PopGatewayDial, SplitsTheFirstLineAtItsLastAt) {
    struct Case {
        const char* line;
        bool valid;
        const char* command;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"USER name@mail.example:1110", true, "USER name\r\n", "mail.example", 1110},
        {"USER name@domain.example@10.1.2.3", true, "USER name@domain.example\r\n", "10.1.2.3", 110},
        {"USER name", false, "", "", 0},
        {"USER name@", false, "", "", 0},
        {"USER name@host:0", false, "", "", 0},
    };
    // The last @ splits, so a user name may hold one itself. Without a port, 110 is taken; no @,
    // an empty host or port 0 makes the line invalid.
    for (const Case& c : cases) {
        std::string command, host;
        uint16_t port = 0;
        ASSERT_EQ(PopGatewayDial::ParseTarget(c.line, command, host, port), c.valid) << c.line;
        if (!c.valid) continue;
        EXPECT_EQ(command, c.command);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

} // namespace
