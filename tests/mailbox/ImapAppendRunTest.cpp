// An APPEND of a large message: its file is written a piece a step, and the
// APPEND is answered only once the file is flushed, its row committed and
// the file named; a client that leaves before leaves nothing behind.
#include "mail/CMailDatabase.h"
#include "mailbox/ImapAppendRun.h"
#include "mailbox/ImapSessionFixture.h"

#include <regex>
#include <string>
#include <vector>

namespace {

class ImapAppendRunTest : public ImapSessionFixture {
protected:
    void SetUp() override {
        ImapSessionFixture::SetUp();
        Touch(Mailbox() + "/In_00001.mai", "Subject: first\r\n\r\nbody\r\n");
        ASSERT_NE(Run("S SELECT INBOX").find("S OK"), std::string::npos);
    }
    // A message of `lines` lines of 100 bytes.
    static std::string Message(size_t lines) {
        std::string text = "Subject: large\r\n\r\n";
        for (size_t n = 0; n < lines; ++n) text += std::string(98, static_cast<char>('a' + n % 26)) + "\r\n";
        return text;
    }
    std::string StartAppend(const std::string& data) {
        return Start("A APPEND INBOX (\\Flagged) {" + std::to_string(data.size()) + "}\r\n" + data);
    }
    size_t Rows() {
        CMailDatabase database(Mailbox() + "/Mail3.db");
        std::vector<MailListEntry> rows;
        database.ListMails(rows);
        return rows.size();
    }
};

TEST_F(ImapAppendRunTest, ALargeMessageIsWrittenAPieceAStepAndAnsweredOnceStored) {
    const std::string data = Message(35000);  // 3.5 MB
    ASSERT_EQ(StartAppend(data), "");
    ASSERT_EQ(session.state, ImapSession::kRunning);
    size_t steps = 0;
    std::optional<std::string> answer;
    while (!(answer = session.run->Step(session))) {
        ++steps;
        // Written under the writing name: no row, nothing a sync takes in.
        EXPECT_EQ(Names(Mailbox()).size(), 3u);  // the first message, the index, the file being written
        EXPECT_EQ(Rows(), 1u);
        EXPECT_EQ(session.run->Progress(), steps * ImapAppendRun::kSliceBytes);
    }
    EXPECT_EQ(steps, data.size() / ImapAppendRun::kSliceBytes);
    EXPECT_TRUE(std::regex_match(*answer, std::regex("\\* 2 EXISTS\r\n(\\* \\d+ RECENT\r\n)?A OK \\[APPENDUID \\d+ 2\\] "
                                                     "APPEND completed\r\n")))
        << *answer;
    session.run.reset();
    session.state = ImapSession::kCommands;
    EXPECT_EQ(Rows(), 2u);
    const std::string fetched = Run("F FETCH 2 (FLAGS BODY.PEEK[TEXT])");
    EXPECT_NE(fetched.find("\\Flagged"), std::string::npos);
    const std::string text = data.substr(data.find("\r\n\r\n") + 4);
    EXPECT_NE(fetched.find("BODY[TEXT] {" + std::to_string(text.size()) + "}\r\n" + text + ")"), std::string::npos);
}

TEST_F(ImapAppendRunTest, AClientThatLeavesMidwayLeavesNoFile) {
    const std::vector<std::string> before = Names(Mailbox());
    ASSERT_EQ(StartAppend(Message(25000)), "");
    ASSERT_FALSE(session.run->Step(session));
    EXPECT_EQ(Names(Mailbox()).size(), before.size() + 1);
    session.run.reset();
    EXPECT_EQ(Names(Mailbox()), before);
    EXPECT_EQ(Rows(), 1u);
}

} // namespace
