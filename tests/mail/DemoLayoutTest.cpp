// The mail store on the shipped demo layout: its user logs in, a message is
// stored durably into its mailbox, and the index follows.
#include "foundation/CConfig.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/CMailDatabase.h"
#include "mail/MailFileWriter.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

// A copy of the demo folder as the working folder.
class DemoLayout : public ::testing::Test {
protected:
    // The working folder is switched to the copy before the configuration is loaded, because the
    // demo settings use relative paths. Lock files are pointed into the same folder, which keeps
    // them away from other runs.
    void SetUp() override {
        setenv("IXTA_LOCK_DIR", dir.Path().c_str(), 1);
        std::filesystem::copy(IXTA_DEMO_DIR, dir.Path(), std::filesystem::copy_options::recursive);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.Path());
        CConfig config((dir.Path() + "/Ixta.ini").c_str());
        config.LoadFile();
    }
    // Runs before the members are destroyed, so the process has left the temporary folder by the
    // time dir goes away.
    void TearDown() override { std::filesystem::current_path(previous); }

    TempDir dir;
    std::filesystem::path previous;
};

TEST_F(DemoLayout, MailboxOfTheDemoUserWorks) {
    std::string folder;
    // The folder comes back relative to the mail base directory and with a leading backslash,
    // ready to be appended to it.
    ASSERT_TRUE(CEmailBaseFunktion::AuthenticateMailUser("demo", "demo", folder));
    EXPECT_EQ(folder, "\\User1");
    std::string address = "demo@ixta.test";
    EXPECT_TRUE(CEmailBaseFunktion::IsLocalRecipient(address));

    MailFileWriter writer;
    // The steps must run in this order, and the final name with its .mai ending is checked after
    // Complete.
    ASSERT_TRUE(writer.Create(folder, true));
    const std::string message = "X-UIDL-IXTA-SERVER: 1.2@Ixta-Server\r\nSubject: hello\r\n\r\nHi\r\n";
    ASSERT_TRUE(writer.Write(message));
    ASSERT_TRUE(writer.Complete("mai"));
    // The relative MailBaseDir of the demo is taken from the working folder.
    EXPECT_EQ(writer.Path(), dir.File("mail/User1/In_00001.mai"));

    const std::string mailbox = CEmailBaseFunktion::MailBaseDir() + folder;
    CMailDatabase db;
    ASSERT_TRUE(db.Open(mailbox + "\\Mail3.db"));
    // The writer was given no database, so it is this call that adds the row. PopUidl comes from
    // the X-UIDL-IXTA-SERVER header, and Size counts the whole file including that line.
    CEmailBaseFunktion::SyncMailDatabase(mailbox, db);
    std::vector<MailListEntry> rows;
    ASSERT_EQ(db.ListMails(rows), 1u);
    EXPECT_EQ(rows[0].PopUidl, "1.2@Ixta-Server");
    EXPECT_EQ(rows[0].Size, static_cast<int64_t>(message.size()));
}

} // namespace

TEST_F(DemoLayout, PostmasterMailReachesTheDemoMailbox) {
    const std::string queued = dir.Path() + "/mail/Out_00001.mai";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before delivery reads it.
    std::ofstream(queued, std::ios::binary) << "X-MailFr-Ixta-Server: a@b.test\r\nSubject: hi\r\n\r\nHi\r\n";
    // Mail to postmaster lands in the mailbox of User1. Delivery also updates the index itself:
    // the row is found below without a call to SyncMailDatabase.
    ASSERT_TRUE(CEmailBaseFunktion::DeliverLocal(queued, "postmaster@ixta.test", nullptr, true, false));
    CMailDatabase db;
    ASSERT_TRUE(db.Open("mail/User1/Mail3.db"));
    std::vector<MailListEntry> rows;
    db.ListMails(rows);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].FileName, "In_00001.mai");
}
