// The UIDL ids a session hands out: unique in the mailbox and valid.
#include "mailbox/PopUidlSubstitutes.h"

#include <gtest/gtest.h>

namespace {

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

} // namespace
