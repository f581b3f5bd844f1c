// Local delivery: the stored copy and its row, routing (alias, forwards,
// blind copies, catch-all, programs) and the recipient expansions.
#include "MailFixture.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/CMailDatabase.h"
#include "mail/ImapMessageEntry.h"
#include "mail/MailListEntry.h"
#include "mail/MailUidValidity.h"
#include "server/CServerFunktion.h"

#include <sys/stat.h>

#include <set>
#include <thread>

namespace {

// The field after the password is empty for all three, which leaves them without an outgoing
// server. The remote forward test fills it with its own user line.
constexpr const char* kUsers = "[MAILUSER]\r\n"
                               "User1=a@x.test,a,pw,,1\r\n"
                               "User2=b@x.test,b,pw,,1\r\n"
                               "User3=c@x.test,c,pw,,1\r\n";

// The first two lines are the envelope, which a stored copy must not show. The date stands on the
// folded part of Received, and the body repeats an envelope name to prove that stripping ends at
// the blank line.
constexpr const char* kQueued = "X-MailFr-Ixta-Server: s@y.test\r\n"
                                "X-MailTo-Ixta-Server: a@x.test\r\n"
                                "Received: from client\r\n"
                                "\tby here; Mon, 17 Jul 2023 02:44:25 +0200\r\n"
                                "Subject: hi\r\n"
                                "\r\n"
                                "X-MailTo-Ixta-Server: stays in the body\r\n"
                                "body\r\n";

class LocalDeliveryTest : public MailFixture {
protected:
    void SetUp() override {
        MailFixture::SetUp();
        for (const char* box : {"mail/User2", "mail/User3"}) std::filesystem::create_directories(dir.File(box));
        Config("");
    }
    // Bare settings stay in the leading section because they come before [MAILUSER]. ConfigUsers
    // leaves kUsers out, so a test that calls it has to bring its own users.
    void Config(const std::string& more) { WriteIni(std::string("\r\n") + more + "\r\n" + kUsers); }
    void ConfigUsers(const std::string& sections) { WriteIni("\r\n" + sections); }
    // The name is the same on each call, so a second call overwrites the first message and a test
    // has one queued message at a time. Delivery leaves this file in place.
    std::string Queued(const std::string& bytes = kQueued) { return dir.Write("mail/Out_00007.mai", bytes); }
    // The stored messages of a mailbox.
    std::vector<std::string> Stored(const std::string& key) {
        std::vector<std::string> stored;
        for (const std::string& name : Names(dir.File("mail/" + key)))
            if (name.rfind("In_", 0) == 0) stored.push_back(name);
        return stored;
    }
    std::vector<ImapMessageEntry> Rows(const std::string& key) {
        // An index that can't be opened gives an empty list instead of an error, so callers check
        // the number of rows before they index into it.
        CMailDatabase database;
        std::vector<ImapMessageEntry> rows;
        if (database.Open(dir.File("mail/" + key + "/Mail3.db"))) database.ListMailsFull(rows);
        return rows;
    }
    // The scripts write to bare file names and the tests read those from the test's directory, so
    // both rely on that directory being the current one when a program runs.
    std::string Program(const std::string& name, const std::string& body) {
        const std::string path = dir.Write(name, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
};

} // namespace

TEST_F(LocalDeliveryTest, CopyDropsEnvelopeLinesAndGetsItsRowWithTheReceivedDate) {
    const std::string longLine = "X-Long: " + std::string(300, 'l') + "\r\n";
    std::string message = kQueued;
    // Placed before Subject, the line sits in the middle of the header right after a folded field,
    // where it has to come through unbroken.
    message.insert(message.find("Subject:"), longLine);
    // A body of several write pieces, with a line longer than a read piece.
    std::string bigBody = std::string(5000, 'w') + "\r\n";
    // The running number makes each line different, so a piece lost, repeated or swapped at a
    // buffer edge shows up. Together with the 5002 bytes above this makes 46392 bytes.
    for (int n = 0; n < 500; ++n) bigBody += std::to_string(n) + std::string(78, 'b') + "\r\n";
    message += bigBody;
    // The fourth argument asks for a fresh X-UIDL line at the top of the copy. With false the
    // message is stored as it came.
    ASSERT_TRUE(CEmailBaseFunktion::DeliverLocal(Queued(message), "a@x.test", nullptr, true, false));

    ASSERT_EQ(Stored("User1"), std::vector<std::string>{"In_00001.mai"});
    const std::string copy = dir.Read("mail/User1/In_00001.mai");
    ASSERT_EQ(copy.rfind("X-UIDL-IXTA-SERVER: ", 0), 0u);
    // The field name with its colon and blank is 20 characters long, so the id runs from there to
    // the first line break.
    const std::string uidl = copy.substr(20, copy.find("\r\n") - 20);
    EXPECT_EQ(copy.substr(copy.find("\r\n") + 2),
              "Received: from client\r\n\tby here; Mon, 17 Jul 2023 02:44:25 +0200\r\n" + longLine +
                  "Subject: hi\r\n\r\nX-MailTo-Ixta-Server: stays in the body\r\nbody\r\n" + bigBody);
    const std::vector<ImapMessageEntry> rows = Rows("User1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].FileName, "In_00001.mai");
    // The size counts the bytes of the stored file, including the X-UIDL line that the queued
    // message didn't have.
    EXPECT_EQ(rows[0].Size, static_cast<int64_t>(copy.size()));
    EXPECT_EQ(rows[0].Flags, 32);
    std::time_t expected = 0;
    // The text is what follows the semicolon in Received, with its leading blank. The row
    // therefore carries 00:44:25 UTC of that day, not the time of this delivery.
    ASSERT_TRUE(CServerFunktion::ParseDateTime(" Mon, 17 Jul 2023 02:44:25 +0200", expected));
    EXPECT_EQ(rows[0].ImapDate, static_cast<int64_t>(expected));
    CMailDatabase database;
    ASSERT_TRUE(database.Open(dir.File("mail/User1/Mail3.db")));
    std::vector<MailListEntry> list;
    database.ListMails(list);
    // The id in the row and the one in the file's first line have to agree.
    EXPECT_EQ(list.at(0).PopUidl, uidl);
}

// Deliveries into one mailbox at once share the index's transactions: every
// copy still gets exactly one row of its own, with a UID of its own.
TEST_F(LocalDeliveryTest, ConcurrentDeliveriesEachGetTheirOwnRow) {
    // All threads read this one file, which works because a delivery neither changes nor removes
    // it.
    const std::string message = Queued();
    constexpr int kThreads = 8, kEach = 15;
    std::vector<std::thread> threads;
    // Sized before the first thread starts and written by each thread only in its own slot, so it
    // needs no lock. The counts are read after the joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (!CEmailBaseFunktion::DeliverLocal(message, "a@x.test", nullptr, true, false)) ++failures[t];
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    const std::vector<std::string> stored = Stored("User1");
    const std::vector<ImapMessageEntry> rows = Rows("User1");
    ASSERT_EQ(stored.size(), static_cast<size_t>(kThreads * kEach));
    ASSERT_EQ(rows.size(), stored.size());
    std::set<std::string> names;
    std::set<int64_t> uids;
    for (const ImapMessageEntry& row : rows) {
        names.insert(row.FileName);
        uids.insert(row.ImapUid);
    }
    // There are as many rows as files, 120 each, and file names are unique in a folder. Equal sets
    // therefore mean that no file has two rows and none is without one.
    EXPECT_EQ(names, std::set<std::string>(stored.begin(), stored.end()));
    EXPECT_EQ(uids.size(), rows.size());
}

TEST_F(LocalDeliveryTest, WithoutNewUidlTheMessagesOwnNamesTheRow) {
    // The message brings its own id line, as a fetched mail does. The stored copy has to match it
    // byte for byte, with no second id line added.
    const std::string carried = "X-UIDL-IXTA-SERVER: fetched-17\r\nSubject: a\r\n\r\nx\r\n";
    ASSERT_TRUE(CEmailBaseFunktion::DeliverLocal(Queued(carried), "a@x.test", nullptr, false, false));
    ASSERT_TRUE(CEmailBaseFunktion::DeliverLocal(Queued("Subject: b\r\n\r\ny\r\n"), "a@x.test", nullptr, false, false));
    EXPECT_EQ(dir.Read("mail/User1/In_00001.mai"), carried);
    EXPECT_EQ(dir.Read("mail/User1/In_00002.mai"), "Subject: b\r\n\r\ny\r\n");
    CMailDatabase database;
    ASSERT_TRUE(database.Open(dir.File("mail/User1/Mail3.db")));
    std::vector<MailListEntry> list;
    database.ListMails(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].PopUidl, "fetched-17");
    // The second message has no id of its own. Its row gets a made-up one, while the file stays
    // without an id line.
    EXPECT_NE(list[1].PopUidl.find("@Ixta-Server"), std::string::npos);

    // The same id again (fetched twice, or through a second account): the
    // id a client may already hold stays with the first message.
    database.Close();
    ASSERT_TRUE(CEmailBaseFunktion::DeliverLocal(Queued(carried), "a@x.test", nullptr, false, false));
    ASSERT_TRUE(database.Open(dir.File("mail/User1/Mail3.db")));
    list.clear();
    database.ListMails(list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].PopUidl, "fetched-17");
    EXPECT_NE(list[2].PopUidl, "fetched-17");
    // The repeated message gets a newly made id that also differs from the second row's, so ids
    // stay unique within the mailbox.
    EXPECT_NE(list[2].PopUidl, list[1].PopUidl);
    EXPECT_NE(list[2].PopUidl.find("@Ixta-Server"), std::string::npos);
}

TEST_F(LocalDeliveryTest, RoutingDecidesWhichMailboxesGetACopy) {
    struct Case {
        const char* config;
        const char* recipient;
        bool delivered;
        size_t user1, user2, user3;
    } cases[] = {
        {"", "A@X.TEST", true, 1, 0, 0},
        {"", "nobody@x.test", false, 0, 0, 0},
        {"[MAILALIAS]\r\nalias@x.test=b@x.test\r\nalias2@x.test=alias@x.test\r\n", "alias@x.test", true, 0, 1, 0},
        // One alias step only.
        {"[MAILALIAS]\r\nalias@x.test=b@x.test\r\nalias2@x.test=alias@x.test\r\n", "alias2@x.test", false, 0, 0, 0},
        {"[UMLEITUNG]\r\na@x.test=b@x.test,0,1\r\n", "a@x.test", true, 0, 1, 0},
        {"[UMLEITUNG]\r\na@x.test=b@x.test,1,1\r\n", "a@x.test", true, 1, 1, 0},
        {"[UMLEITUNG]\r\na@x.test=b@x.test,0,0\r\n", "a@x.test", true, 1, 0, 0},
        {"[UMLEITUNG]\r\na@x.test=b@x.test\r\n", "a@x.test", true, 1, 1, 0},
        // A move cycle keeps one copy: a forward that meets its own chain took nothing.
        {"[UMLEITUNG]\r\na@x.test=b@x.test,0,1\r\nb@x.test=a@x.test,0,1\r\n", "a@x.test", true, 0, 1, 0},
        // A remote target without an outgoing server: nothing leaves, the copy stays.
        {"[UMLEITUNG]\r\na@x.test=far@remote.test,0,1\r\n", "a@x.test", true, 1, 0, 0},
        // A target that stores nothing takes nothing.
        {"[UMLEITUNG]\r\na@x.test=nobody@x.test,0,1\r\n", "a@x.test", true, 1, 0, 0},
        // Blind copies: the own address once, keys, nested groups, each group once.
        {"[BCCRECIVE]\r\na@x.test=a@x.test,User2\r\n", "a@x.test", true, 1, 1, 0},
        {"[MAILUSERGROUP]\r\ng=User2,h\r\nh=User3,g\r\n[BCCRECIVE]\r\na@x.test=g\r\n", "a@x.test", true, 1, 1, 1},
    };
    for (const Case& c : cases) {
        // The index goes with the folder, so the counts below belong to this case alone.
        for (const char* box : {"mail/User1", "mail/User2", "mail/User3"}) {
            std::filesystem::remove_all(dir.File(box));
            std::filesystem::create_directories(dir.File(box));
        }
        Config(c.config);
        EXPECT_EQ(CEmailBaseFunktion::DeliverLocal(Queued(), c.recipient, nullptr, true, false), c.delivered)
            << c.config << c.recipient;
        EXPECT_EQ(Stored("User1").size(), c.user1) << c.config << c.recipient;
        EXPECT_EQ(Stored("User2").size(), c.user2) << c.config << c.recipient;
        EXPECT_EQ(Stored("User3").size(), c.user3) << c.config << c.recipient;
        // The queued message is still there, and nothing else has appeared beside it: no temporary
        // file, and no new Out_ file for the remote target that can't be sent to.
        EXPECT_EQ(Names(Base()), (std::vector<std::string>{"Out_00007.mai", MailUidValidity::kFileName, "User1", "User2",
                                                           "User3"}))
            << c.config;
    }
}

TEST_F(LocalDeliveryTest, RemoteForwardIsQueuedOnceWithoutTheSendersEnvelope) {
    // The word upstream fills the outgoing server field, without which the routing table keeps the
    // mail local. The keep field is 0, so a successful forward leaves nothing in User1.
    ConfigUsers("[MAILUSER]\r\nUser1=a@x.test,a,pw,upstream,1\r\n[UMLEITUNG]\r\na@x.test=far@remote.test,0,1\r\n");
    const std::string smuggled = "X-MailFr-Ixta-Server: s@y.test\r\nSubject: hi\r\n"
                                 "X-MailTo-Ixta-Server: victim@remote.test\r\n\r\nbody\r\n";
    ASSERT_TRUE(CEmailBaseFunktion::DeliverLocal(Queued(smuggled), "a@x.test", nullptr, true, false));
    EXPECT_TRUE(Stored("User1").empty());
    // The forward gets an envelope of its own, with the forwarding mailbox as sender. The old
    // envelope lines go wherever they stand in the header; the one behind Subject would otherwise
    // name a second recipient. The X-FORWARD line closes the header and records the target.
    EXPECT_EQ(dir.Read("mail/Out_00008.mai"), "X-MailFr-Ixta-Server: a@x.test\r\nX-MailTo-Ixta-Server: far@remote.test\r\n"
                                              "Subject: hi\r\nX-FORWARD-IXTA-SERVER: far@remote.test\r\n\r\nbody\r\n");
    // The forwarded copy coming back is stored, not sent out again.
    std::filesystem::rename(dir.File("mail/Out_00008.mai"), dir.File("mail/Back.mai"));
    ASSERT_TRUE(CEmailBaseFunktion::DeliverLocal(dir.File("mail/Back.mai"), "a@x.test", nullptr, true, false));
    // The message already carries the X-FORWARD line for this target, so the forward is passed
    // over and the copy is kept, although the keep field is 0. Otherwise two servers forwarding to
    // each other would pass it round without end.
    EXPECT_EQ(Stored("User1").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.File("mail/Out_00008.mai")));
}

TEST_F(LocalDeliveryTest, CatchAllProgramsAndResponderGetTheRequestedAddress) {
    // The script appends, so a second run for the same message would show as a second line in
    // taken.txt.
    const std::string taker = Program("taker.sh", "echo \"$1\" >> taken.txt\nexit 0\n");
    const std::string responder = Program("responder.sh", "printf '%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" > responded.txt\n");
    dir.Write("mail/User3/Responder.msg", "away");
    // User1 is a catch-all with a program that may take the mail, User3 a catch-all with the
    // automatic answer switched on. The responder's command line is a general setting and has to
    // stand before [MAILUSER].
    ConfigUsers("CmdLineAutoResponder=" + responder + " $RESPONDFILE$ $FILE$ $RECPTADDR$\r\n[MAILUSER]\r\n"
                "User1=*@take.test,a,pw,,1,1," + taker + " $RECPTADDR$,1\r\n"
                "User3=*@x.test,c,pw,,1,0,,0,1\r\n");
    EXPECT_TRUE(CEmailBaseFunktion::DeliverLocal(Queued(), "who@TAKE.test", nullptr, true, false));
    EXPECT_TRUE(Stored("User1").empty());
    // The domain matched in another letter case, but the program gets the address exactly as it
    // was requested, not the mailbox's *@take.test.
    EXPECT_EQ(dir.Read("taken.txt"), "who@TAKE.test\n");

    EXPECT_TRUE(CEmailBaseFunktion::DeliverLocal(Queued(), "someone@x.test", nullptr, true, false));
    ASSERT_EQ(Stored("User3").size(), 1u);
    // The second argument is the path of the stored copy, not of the queued file, so the responder
    // can only run once the message is in the mailbox.
    EXPECT_EQ(dir.Read("responded.txt"), dir.File("mail/User3/Responder.msg") + "|" +
                                             dir.File("mail/User3/In_00001.mai") + "|someone@x.test\n");
}

// The script ends with 3. With the last two fields 1,3 that code means taken and nothing is
// stored; with 1,4 it doesn't match and the mailbox keeps the mail. A 1 in the field right after
// the program expects code 0 instead. The switch before the code counts only as the exact text 1,
// so 01 leaves it off.
TEST_F(LocalDeliveryTest, MailboxProgramTakesOnItsExitCode) {
    const std::string three = Program("three.sh", "exit 3\n");
    struct Case {
        std::string fields;
        size_t stored;
    } cases[] = {
        {"1," + three + ",0,0,1,3", 0}, // exit code 3 expected
        {"1," + three + ",0,0,1,4", 1},
        {"1," + three + ",1,0,1,3", 1}, // exit code 0 expected first
        {"0," + three + ",0,0,1,3", 1}, // no program
        {"1," + three + ",0,0,01,3", 1},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(dir.File("mail/User1"));
        std::filesystem::create_directories(dir.File("mail/User1"));
        ConfigUsers("[MAILUSER]\r\nUser1=a@x.test,a,pw,,1," + c.fields + "\r\n");
        // True in each case, since a message taken by the program counts as delivered just like a
        // stored one. Only the number of stored files tells them apart.
        EXPECT_TRUE(CEmailBaseFunktion::DeliverLocal(Queued(), "a@x.test", nullptr, true, false)) << c.fields;
        EXPECT_EQ(Stored("User1").size(), c.stored) << c.fields;
    }
}

TEST_F(LocalDeliveryTest, DistributionProgramOnlyWhenAllowed) {
    const std::string taker = Program("dist.sh", "echo \"$1\" > dist.txt\n");
    Config("VerteilenExecPrg=1\r\nVerteilenDelAfterPrg=1\r\nVerteilenCmdLine=" + taker + " $RECPTADDR$\r\n");
    // The last argument is false, so the configured program must not run for an address without a
    // mailbox, and the delivery reports failure.
    EXPECT_FALSE(CEmailBaseFunktion::DeliverLocal(Queued(), "nobody@x.test", nullptr, true, false));
    EXPECT_FALSE(std::filesystem::exists(dir.File("dist.txt")));
    // With the last argument true the program runs and its success stands for a delivery, although
    // no mailbox got a copy.
    EXPECT_TRUE(CEmailBaseFunktion::DeliverLocal(Queued(), "nobody@x.test", nullptr, false, true));
    EXPECT_EQ(dir.Read("dist.txt"), "nobody@x.test\n");
}

TEST_F(LocalDeliveryTest, CopyCountsOnlyWithItsFileAndRow) {
    // A catch-all whose mailbox can't store answers false, not "already on its way".
    ConfigUsers("[MAILUSER]\r\nUser9=*@x.test,c,pw,,1\r\n");
    // No folder was made for User9, so the copy has nowhere to go. The false matters to the
    // caller: a true would let it treat the mail as delivered.
    EXPECT_FALSE(CEmailBaseFunktion::DeliverLocal(Queued(), "who@x.test", nullptr, true, false));
    // An index that can't be opened: no row, so no copy either.
    Config("");
    // A folder in the index's place makes opening fail for every user. Withdrawn file permissions
    // would not stop root.
    std::filesystem::create_directories(dir.File("mail/User1/Mail3.db"));
    EXPECT_FALSE(CEmailBaseFunktion::DeliverLocal(Queued(), "a@x.test", nullptr, true, false));
    EXPECT_TRUE(Stored("User1").empty());
    // Named as the index's own errors name it.
    EXPECT_NE(ServerLog().find("Error adding into Maildatabase (1): not opened; "), std::string::npos) << ServerLog();
    EXPECT_NE(ServerLog().find("User1/Mail3.db:"), std::string::npos) << ServerLog();
    // A message that can't be read stores nothing.
    EXPECT_FALSE(CEmailBaseFunktion::DeliverLocal(dir.File("mail/missing.mai"), "b@x.test", nullptr, true, false));
    // User2's mailbox is in order, so the missing source file alone accounts for the failure here.
    EXPECT_TRUE(Stored("User2").empty());
}

TEST_F(LocalDeliveryTest, ChainAnswersDeliveredForAnAddressOnItsWay) {
    // The chain holds the addresses a message is already being delivered to. Meeting one again
    // answers true without storing, so a cycle ends without counting as a failure.
    DeliveryChain chain{"a@x.test"};
    EXPECT_TRUE(CEmailBaseFunktion::DeliverLocal(Queued(), "a@x.test", &chain, true, false));
    EXPECT_TRUE(Stored("User1").empty());
    // Byte for byte: another letter case is another entry.
    EXPECT_TRUE(CEmailBaseFunktion::DeliverLocal(Queued(), "A@x.test", &chain, true, false));
    EXPECT_EQ(Stored("User1").size(), 1u);
    // The chain comes back as it was passed in, so an address served in one branch doesn't block
    // the branches after it.
    EXPECT_EQ(chain, DeliveryChain{"a@x.test"});
}

TEST_F(LocalDeliveryTest, RecipientExpansions) {
    Config("[MAILUSERGROUP]\r\nTeam=User2,nokey,User3,Inner\r\nInner=User1,plain@else.test\r\n"
           "[BCCRECIVE]\r\na@x.test=Team,User1,,plain@else.test\r\n");
    struct Case {
        const char* name;
        std::vector<std::string> expanded;
    } cases[] = {
        {"team", {"b@x.test", "c@x.test"}}, // members that are no mailbox key are dropped, no nesting
        {"User3", {"c@x.test"}},
        {"other@else.test", {"other@else.test"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> list;
        // The group is found in any letter case, and mailbox keys turn into their addresses. Of
        // Team's four members, nokey and the group Inner fall away.
        CEmailBaseFunktion::ExpandRecipient(c.name, list);
        EXPECT_EQ(list, c.expanded) << c.name;
    }
    std::vector<std::string> copies;
    CEmailBaseFunktion::AddBccRecipients("a@x.test", copies);
    EXPECT_EQ(copies, (std::vector<std::string>{"a@x.test", "plain@else.test", "b@x.test", "nokey", "c@x.test",
                                                "a@x.test", "plain@else.test"}));
    copies.clear();
    CEmailBaseFunktion::AddBccRecipients("b@x.test", copies);
    // An address without a [BCCRECIVE] entry adds nothing, not even itself.
    EXPECT_TRUE(copies.empty());
}
