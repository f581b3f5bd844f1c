// Fetched mail to local mailboxes: the header search of multi-drop accounts,
// the fixed recipient, and the recipient line the spool recovery relies on.
#include "MailFixture.h"
#include "mail/FetchedMailDistribution.h"

namespace {

constexpr const char* kUsers = "[MAILUSER]\r\n"
                               "User1=a@x.test,a,pw,,1\r\n"
                               "User2=b@x.test,b,pw,,1\r\n"
                               "User3=root@x.test,root,pw,,1\r\n"
                               "User4=*@catch.test,c,pw,,1\r\n"
                               "[MAILUSERGROUP]\r\n"
                               "team@x.test=User1,User2\r\n";

class FetchedMailDistributionTest : public MailFixture {
protected:
    void SetUp() override {
        MailFixture::SetUp();
        for (const char* box : {"mail/User2", "mail/User3", "mail/User4"}) std::filesystem::create_directories(dir.File(box));
        Config("");
    }
    // A setting without a section header, such as NoEnvelopeField=1, lands in the section RootUser
    // is in. A text that opens with [MAILALIAS] starts its own section, which the [MAILUSER]
    // header of kUsers then ends.
    void Config(const std::string& more) {
        WriteIni("RootUser=root@x.test\r\n" + more + "\r\n" + kUsers);
    }
    // The number in the file name is the 1 that tests hand to DistributeMails. Every header passed
    // in has to end with its own line break, because the break added here forms the blank line
    // before the body.
    std::string Spool(const std::string& header) {
        return dir.Write("mail/In_00001.inp", "X-UIDL-IXTA-SERVER: u1\r\n" + header + "\r\nbody\r\n");
    }
    // Mailbox keys that received a copy, in key order.
    std::string Receivers() {
        std::string receivers;
        for (const char* key : {"User1", "User2", "User3", "User4"}) {
            for (const std::string& name : Names(dir.File(std::string("mail/") + key))) {
                // One entry per message file, so two copies in one mailbox read "User1,User1" and
                // fail the cases that expect an address to count once. The index in the same
                // folder doesn't count.
                if (name.rfind("In_", 0) == 0) receivers += std::string(receivers.empty() ? "" : ",") + key;
            }
        }
        return receivers;
    }
    // Removing the whole folder takes the index along with the messages, so no row of an earlier
    // case is left beside an empty mailbox.
    void ClearMailboxes() {
        for (const char* key : {"User1", "User2", "User3", "User4"}) {
            std::filesystem::remove_all(dir.File(std::string("mail/") + key));
            std::filesystem::create_directories(dir.File(std::string("mail/") + key));
        }
    }
};

TEST_F(FetchedMailDistributionTest, HeaderSearchFindsTheLocalRecipients) {
    struct Case {
        const char* name;
        const char* settings;
        std::string header;
        const char* receivers;
    } cases[] = {
        {"to and cc", "", "To: a@x.test\r\nCc: other@y.test,\r\n b@x.test\r\n", "User1,User2"},
        {"envelope field wins over To", "", "To: b@x.test\r\nDelivered-To: a@x.test\r\n", "User1"},
        {"unknown envelope empties To: RootUser", "", "To: a@x.test\r\nX-Original-To: z@y.test\r\n", "User3"},
        {"envelope fields ignored", "NoEnvelopeField=1", "To: b@x.test\r\nDelivered-To: a@x.test\r\n", "User2"},
        {"no blank after the colon: found nothing", "", "To: b@x.test\r\nDelivered-To:a@x.test\r\n", "User3"},
        {"catch-all only for the first address", "", "To: z@y.test, q@catch.test\r\n", "User3"},
        {"catch-all first", "", "To: q@catch.test\r\n", "User4"},
        {"case differing addresses once", "", "To: a@x.test, A@X.TEST\r\n", "User1"},
        {"a group", "", "To: team@x.test\r\n", "User1,User2"},
        {"quoted @ is no address", "", "To: \"x@y\" <b@x.test>\r\n", "User2"},
        {"nobody: RootUser", "", "Subject: none\r\n", "User3"},
        {"an alias of a mailbox", "[MAILALIAS]\r\nboss@x.test=b@x.test", "To: boss@x.test\r\n", "User2"},
        {"an alias of a group", "[MAILALIAS]\r\nall@x.test=team@x.test", "To: all@x.test\r\n", "User1,User2"},
        // Delivery takes an alias's whole value as one address, so the search must too.
        {"an alias value is one address", "[MAILALIAS]\r\nall@x.test=team@x.test,b@x.test", "To: all@x.test\r\n",
         "User3"},
    };
    for (const Case& c : cases) {
        Config(c.settings);
        ClearMailboxes();
        const std::string path = Spool(c.header);
        const bool delivered = FetchedMailDistribution::FindRecipients(path);
        EXPECT_EQ(Receivers(), c.receivers) << c.name;
        // Each row names a receiver, so true is expected throughout and the spool file has to be
        // gone afterwards. A row with empty receivers would ask for false and for the file to
        // stay.
        EXPECT_EQ(delivered, !std::string(c.receivers).empty()) << c.name;
        EXPECT_EQ(std::filesystem::exists(path), !delivered) << c.name;
    }
}

TEST_F(FetchedMailDistributionTest, AReceivedAddressDecides) {
    // The setting is looked up in exactly this spelling. The address stands on the folded second
    // line of Received, so the field has to be unfolded before the search; To would give User1.
    Config("SearchResivedField=1");
    Spool("Received: from h\r\n\tfor <b@x.test>; date\r\nTo: a@x.test\r\n");
    EXPECT_TRUE(FetchedMailDistribution::FindRecipients(dir.File("mail/In_00001.inp")));
    EXPECT_EQ(Receivers(), "User2");
}

TEST_F(FetchedMailDistributionTest, TheRecipientLineGivesALeftoverToItsAccountsRecipient) {
    // The line carries a mailbox key, not an address. It outranks the DIST passed below, whose
    // header search would have chosen User1 from To.
    const std::string path = Spool(std::string(FetchedMailDistribution::kRecipientLine) + "User2\r\nTo: a@x.test\r\n");
    EXPECT_TRUE(FetchedMailDistribution::DistributeMails("DIST", {1}));
    EXPECT_EQ(Receivers(), "User2");
    EXPECT_FALSE(std::filesystem::exists(path));
    // Delivery drops the envelope line from the stored copy.
    const std::string stored = dir.Read("mail/User2/" + Names(dir.File("mail/User2"))[0]);
    EXPECT_EQ(stored.find("X-MailTo-Ixta-Server"), std::string::npos) << stored;
}

TEST_F(FetchedMailDistributionTest, AFixedRecipientIsExpandedAndOnlyUpperCaseDistSearches) {
    Spool("To: b@x.test\r\n");
    EXPECT_TRUE(FetchedMailDistribution::DistributeMails("team@x.test", {1}));
    EXPECT_EQ(Receivers(), "User1,User2");

    ClearMailboxes();
    Spool("To: b@x.test\r\n");
    // In lower case the word is taken as a recipient's name that nobody has, so the mail ends at
    // the RootUser. A header search would have given User2.
    EXPECT_TRUE(FetchedMailDistribution::DistributeMails("dist", {1}));
    EXPECT_EQ(Receivers(), "User3");
}

TEST_F(FetchedMailDistributionTest, WhatNobodyTakesStaysForTheRecovery) {
    // Written without kUsers, so there is no mailbox at all and even the RootUser's address leads
    // nowhere.
    WriteIni("RootUser=nobody@y.test\r\n");
    const std::string path = Spool("To: z@y.test\r\n");
    EXPECT_FALSE(FetchedMailDistribution::DistributeMails("DIST", {1, 2}));
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(FetchedMailDistributionTest, DuplicatesLeaveTheirLastOccurrence) {
    // Letter case is ignored: a@x at the front falls to A@X, and B@x to b@x at the end. The
    // survivors keep their order and their own spelling, so the result starts with c@x.
    std::vector<std::string> list = {"a@x", "B@x", "c@x", "A@X", "b@x"};
    FetchedMailDistribution::RemoveDuplicateAddresses(list);
    EXPECT_EQ(list, (std::vector<std::string>{"c@x", "A@X", "b@x"}));
}

} // namespace
