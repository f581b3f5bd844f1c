// A STORE in slices: each slice changes the flags as stored when it runs,
// so another session's change made between slices is kept, and the answer
// names every message of the command in order.
#include "foundation/CSettings.h"
#include "mail/CMailDatabase.h"
#include "mailbox/ImapSessionFixture.h"
#include "mailbox/ImapStoreRun.h"

#include <string>

namespace {

class ImapStoreRunTest : public ImapSessionFixture {
protected:
    void SetUp() override {
        ImapSessionFixture::SetUp();
        dir.Write("Settings.ini", "[IMAPFLAGS]\r\n");
        CSettings(dir.File("Settings.ini").c_str()).LoadFile();
        for (int n = 1; n <= 3; ++n)
            Touch(Mailbox() + "/In_0000" + std::to_string(n) + ".mai", "Subject: s\r\n\r\nbody\r\n");
        ASSERT_NE(Run("S SELECT INBOX").find("S OK"), std::string::npos);
    }
};

TEST_F(ImapStoreRunTest, AChangeMadeElsewhereBetweenSlicesIsKept) {
    constexpr uint64_t kDeleted = ImapMessageEntry::kDeletedFlag;
    ImapStoreRun run({0, 1, 2}, 1, kDeleted, false, true, "T", 1);
    ASSERT_EQ(run.Advance(session.messages, session.mailboxPath), ImapStoreRun::Result::kMore);
    {
        CMailDatabase other;
        ASSERT_TRUE(other.Open(session.mailboxPath + "/Mail3.db"));
        other.SetFlags(session.messages[1].ImapUid, ImapMessageEntry::kSeenFlag);
    }
    ASSERT_EQ(run.Advance(session.messages, session.mailboxPath), ImapStoreRun::Result::kMore);
    ASSERT_EQ(run.Advance(session.messages, session.mailboxPath), ImapStoreRun::Result::kDone);
    std::string expected;
    for (size_t n = 1; n <= 3; ++n) {
        const uint64_t flags = kDeleted | (n == 2 ? ImapMessageEntry::kSeenFlag : 0);
        expected += "* " + std::to_string(n) + " FETCH (FLAGS (" + CImapServer::FlagNames(flags) + ") UID " +
                    std::to_string(session.messages[n - 1].ImapUid) + ")\r\n";
        EXPECT_EQ(static_cast<uint64_t>(session.messages[n - 1].Flags), flags);
    }
    EXPECT_EQ(run.Response(ImapStoreRun::Result::kDone), expected + "T OK UID STORE completed\r\n");
    // The whole command through the session answers alike.
    EXPECT_EQ(Run("U STORE 1:3 -FLAGS.SILENT (\\Deleted)"), "U OK STORE completed\r\n");
    EXPECT_EQ(Run("F FETCH 1:3 FLAGS"), "* 1 FETCH (FLAGS ())\r\n* 2 FETCH (FLAGS (\\Seen))\r\n* 3 FETCH (FLAGS ())\r\n"
                                         "F OK FETCH completed\r\n");
}

} // namespace
