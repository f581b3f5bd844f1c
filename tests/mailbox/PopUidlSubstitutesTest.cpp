// The UIDL ids a session hands out: unique in the mailbox and valid.
#include "mailbox/PopUidlSubstitutes.h"

#include <gtest/gtest.h>

namespace {

std::vector<MailListEntry> Untrusted() {
    const std::string tooLong(71, 'a');
    return {
        {"In_00001.mai", "good.1@Ixta-Server", 10, false, 1},
        {"In_00002.mai", "", 10, false, 2},
        {"In_00003.mai", tooLong, 10, false, 3},
        {"In_00004.mai", "has blank", 10, false, 4},
        {"In_00005.mai", "same", 10, false, 5},
        {"In_00006.mai", "same", 10, false, 6},
        {"In_00007.mai", std::string(70, 'z'), 10, false, 7},
        {"In_00008.mai", "bad\x7f", 10, false, 8},
        {"In_00009.mai", "U1234.10", 10, false, 9},
        {"In_00010.mai", "", 10, false, 10},
    };
}

TEST(PopUidlSubstitutes, ReplacesIdsClientsCannotTrust) {
    std::vector<MailListEntry> messages = Untrusted();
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
    // A stored id that looks like a substitute keeps it; the substitute moves aside.
    EXPECT_EQ(messages[8].PopUidl, "U1234.10");
    EXPECT_EQ(messages[9].PopUidl, "U1234.10x");
    for (const MailListEntry& entry : messages) EXPECT_TRUE(PopUidlSubstitutes::IsValid(entry.PopUidl));

    // A list fitted a few messages at a time gets the same ids.
    for (size_t most : {1, 3, 100}) {
        std::vector<MailListEntry> parts = Untrusted();
        PopUidlSubstitutes substitutes(1234);
        size_t calls = 1;
        while (!substitutes.Advance(parts, most)) ++calls;
        EXPECT_GE(calls, 2 * ((parts.size() + most - 1) / most));
        for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i].PopUidl, messages[i].PopUidl) << most << " " << i;
    }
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
