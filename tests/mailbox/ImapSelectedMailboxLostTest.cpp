// A session whose selected mailbox is deleted, renamed away or made anew by
// others is told with a BYE and closed at its next command: its UIDs would
// otherwise name the messages of another mailbox. Changes to the same index
// (flags, new mail) leave it be.
#include "mail/CMailDatabase.h"
#include "mailbox/ImapSessionFixture.h"

#include <filesystem>
#include <functional>
#include <string>

namespace {

class ImapSelectedMailboxLostTest : public ImapSessionFixture {
protected:
    std::string Box() const { return Mailbox() + "/Box"; }
    void SetUp() override {
        ImapSessionFixture::SetUp();
    }
    // Box with its one message, selected anew.
    void SelectBox() {
        std::filesystem::remove_all(Mailbox() + "/Other");
        std::filesystem::create_directory(Box());
        if (!std::filesystem::exists(Box() + "/In_00001.mai"))
            Touch(Box() + "/In_00001.mai", "Subject: old\r\n\r\nold\r\n");
        session.state = ImapSession::kCommands;
        session.loginLevel = 1;
        ASSERT_NE(Run("S SELECT Box").find("S OK"), std::string::npos);
    }
};

TEST_F(ImapSelectedMailboxLostTest, ASessionIsToldWhenItsMailboxGoesOrIsMadeAnew) {
    const struct {
        const char* what;
        std::function<void()> change;
        bool lost;
    } cases[] = {
        {"flags set elsewhere", [this] { CMailDatabase(Box() + "/Mail3.db").SetFlags(1, 4); }, false},
        {"new mail", [this] { Touch(Box() + "/In_00002.mai", "Subject: more\r\n\r\nmore\r\n"); }, false},
        {"deleted", [this] { std::filesystem::remove_all(Box()); }, true},
        {"renamed away", [this] { std::filesystem::rename(Box(), Mailbox() + "/Other"); }, true},
        {"deleted and made again",
         [this] {
             std::filesystem::remove_all(Box());
             std::filesystem::create_directory(Box());
             Touch(Box() + "/In_00001.mai", "Subject: new\r\n\r\nnew\r\n");
             CMailDatabase made(Box() + "/Mail3.db");
         },
         true},
        {"index made anew",
         [this] {
             std::filesystem::remove(Box() + "/Mail3.db");
             CMailDatabase made(Box() + "/Mail3.db");
         },
         true},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.what);
        SelectBox();
        one.change();
        const std::string reply = Start("F UID FETCH 1 BODY.PEEK[]");
        if (one.lost) {
            EXPECT_EQ(reply, CImapServer::kMailboxLost);
            EXPECT_EQ(session.state, ImapSession::kClosing);
        } else {
            EXPECT_NE((reply + Drain()).find("F OK UID FETCH completed"), std::string::npos);
        }
    }
}

} // namespace
