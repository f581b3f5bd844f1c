#include "mailbox/PopCommandTable.h"
#include "mailbox/PopGatewayDial.h"
#include "mailbox/PopUidlSubstitutes.h"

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
    for (const Case& c : cases) EXPECT_EQ(PopCommandTable::ReadNumber(c.text), c.number) << c.text;
}

TEST(PopUidlSubstitutes, ReplacesIdsClientsCannotTrust) {
    const std::string tooLong(71, 'a');
    std::vector<MailListEntry> messages = {
        {"In_00001.mai", "good.1@Ixta-Server", 10, false, 1},
        {"In_00002.mai", "", 10, false, 2},
        {"In_00003.mai", tooLong, 10, false, 3},
        {"In_00004.mai", "has blank", 10, false, 4},
        {"In_00005.mai", "same", 10, false, 5},
        {"In_00006.mai", "same", 10, false, 6},
        {"In_00007.mai", std::string(70, 'z'), 10, false, 7},
        {"In_00008.mai", "bad\x7f", 10, false, 8},
    };
    PopUidlSubstitutes::Apply(messages, 1234);
    EXPECT_EQ(messages[0].PopUidl, "good.1@Ixta-Server");
    EXPECT_EQ(messages[1].PopUidl, "U1234.2");
    EXPECT_EQ(messages[2].PopUidl, "U1234.3");
    EXPECT_EQ(messages[3].PopUidl, "U1234.4");
    // Both holders of a shared id get ids of their own.
    EXPECT_EQ(messages[4].PopUidl, "U1234.5");
    EXPECT_EQ(messages[5].PopUidl, "U1234.6");
    EXPECT_EQ(messages[6].PopUidl, std::string(70, 'z'));
    EXPECT_EQ(messages[7].PopUidl, "U1234.8");
    for (const MailListEntry& entry : messages) EXPECT_TRUE(PopUidlSubstitutes::IsValid(entry.PopUidl));
}

TEST(PopUidlSubstitutes, ASubstituteNeverRepeatsAStoredId) {
    std::vector<MailListEntry> messages = {
        {"In_00001.mai", "U9.2", 1, false, 1},
        {"In_00002.mai", "", 1, false, 2},
    };
    PopUidlSubstitutes::Apply(messages, 9);
    EXPECT_EQ(messages[0].PopUidl, "U9.2");
    EXPECT_NE(messages[1].PopUidl, "U9.2");
    EXPECT_TRUE(PopUidlSubstitutes::IsValid(messages[1].PopUidl));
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
