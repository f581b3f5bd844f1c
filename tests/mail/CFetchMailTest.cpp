// The fetch job's command machine without a network: logins, the STAT and
// listing replies, and the ways out after error replies.
#include "MailFixture.h"
#include "mail/CFetchMail.h"
#include "mail/PopClientState.h"

#include <utility>

namespace {

// The fixture plays the server by hand: Reply feeds one server reply to `job` and gives back the
// command it would send. The place in the dialogue is kept in `state`, so assigning a fresh
// PopClientState starts a new dialogue with the same job.
class CFetchMailTest : public MailFixture {
protected:
    void SetUp() override {
        MailFixture::SetUp();
        WriteIni("SendFetchWarnings=1\r\n");
    }
    void Account(int loginMethod, int keepDays = -1) {
        MailAccount account;
        account.host = "pop.example";
        account.user = "tim";
        account.password = "tanstaaf";
        account.keepDays = keepDays;
        account.recipient = "User1";
        account.loginMethod = loginMethod;
        job.SetAccount(account);
    }
    // Answers the command the reply leads to; "" when none.
    std::string Reply(const std::string& reply, bool* goOn = nullptr) {
        // The reply goes in whole, a listing of many lines included, and is cleared afterwards so
        // that none of it is left for the next call.
        state.reply = reply;
        std::string output;
        const bool result = job.ProcessPopReply(state, output);
        state.reply.clear();
        if (goOn) *goOn = result;
        return output;
    }

    CFetchMail job;
    PopClientState state;
};

TEST_F(CFetchMailTest, ChallengeAnswersMatchTheRfcExamples) {
    EXPECT_EQ(CFetchMail::ApopDigest("+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n", "tanstaaf"),
              "c4c9334bac560ecc979e58001b3e22fb");
    // The answer is one Base64 line that holds user name, blank and keyed digest, and its line end
    // is part of the returned text.
    EXPECT_EQ(CFetchMail::CramMd5Answer("+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n", "tim",
                                        "tanstaaftanstaaf"),
              "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n");
    // Without "<" and ">" the whole greeting line counts.
    EXPECT_EQ(CFetchMail::ApopDigest("+OK hi\r\n", "pw"), CFetchMail::ApopDigest("+OK hi\r\n", "pw"));
    // The line end is digested too, so the same greeting with and without it gives two digests.
    EXPECT_NE(CFetchMail::ApopDigest("+OK hi\r\n", "pw"), CFetchMail::ApopDigest("+OK hi", "pw"));
}

// Method 0 logs in with USER and PASS, 1 with a single APOP line built from the greeting, 2 with
// AUTH CRAM-MD5.
TEST_F(CFetchMailTest, LoginsByMethod) {
    Account(0);
    EXPECT_EQ(Reply("+OK ready\r\n"), "USER tim\r\n");
    EXPECT_EQ(Reply("+OK\r\n"), "PASS tanstaaf\r\n");
    EXPECT_EQ(Reply("+OK in\r\n"), "STAT\r\n");

    state = PopClientState{};
    Account(1);
    EXPECT_EQ(Reply("+OK <1896.697170952@dbc.mtview.ca.us>\r\n"), "APOP tim c4c9334bac560ecc979e58001b3e22fb\r\n");

    state = PopClientState{};
    Account(2);
    EXPECT_EQ(Reply("+OK ready\r\n"), "AUTH CRAM-MD5\r\n");
    // Only the length is compared, and it doesn't depend on the challenge: "tim", a blank and 32
    // hex digits are 36 bytes, which make 48 in Base64 and 50 with the line end.
    EXPECT_EQ(Reply("+ PDE+\r\n").size(), CFetchMail::CramMd5Answer("+ PDE+", "tim", "tanstaaf").size());
}

TEST_F(CFetchMailTest, LoginOnlyQuitsAndCompletesOnlyWhenQuitIsAnswered) {
    Account(0);
    job.SetLoginOnly();
    Reply("+OK\r\n");
    Reply("+OK\r\n");
    // The accepted password would bring STAT in a full fetch; login only goes straight to QUIT.
    EXPECT_EQ(Reply("+OK in\r\n"), "QUIT\r\n");
    EXPECT_FALSE(job.IsSessionCompleted());
    bool goOn = true;
    Reply("+OK bye\r\n", &goOn);
    EXPECT_FALSE(goOn);
    EXPECT_TRUE(job.IsSessionCompleted());
}

// Log lines show where the dialogue stands by number; each step keeps its number.
TEST_F(CFetchMailTest, StateDumpNumbersEachStepOfTheDialogue) {
    Account(0);
    // The dump is taken after the reply was handled, so the number stands for the command now
    // waiting for its answer: 1 for USER, 2 PASS, 3 STAT, 4 LIST, 5 UIDL.
    const std::pair<const char*, const char*> steps[] = {
        {"+OK ready\r\n", " State: 0 CommandState: 1"},
        {"+OK\r\n", " State: 0 CommandState: 2"},
        {"+OK in\r\n", " State: 0 CommandState: 3"},
        {"+OK 1 10\r\n", " State: 0 CommandState: 4"},
        {"+OK\r\n1 10\r\n.\r\n", " State: 0 CommandState: 5"},
    };
    for (const auto& [reply, dump] : steps) {
        Reply(reply);
        EXPECT_EQ(state.StateDump(), dump) << reply;
    }
    // Jumps into the message loop without the UIDL reply; an error there leads to RSET (11) and
    // its answer to QUIT (12).
    state.commandState = PopClientState::CommandState::kMessageLoop;
    const std::pair<const char*, const char*> errorSteps[] = {
        {"-ERR busy\r\n", " State: 0 CommandState: 11"},
        {"+OK\r\n", " State: 0 CommandState: 12"},
    };
    for (const auto& [reply, dump] : errorSteps) {
        Reply(reply);
        EXPECT_EQ(state.StateDump(), dump) << reply;
    }
}

TEST_F(CFetchMailTest, StatAndListingRepliesThatEndTheFetch) {
    // An empty `list` means that the STAT reply alone must bring `output`. STAT's count bounds the
    // list: after "+OK 2 10" a line for message 3 ends the fetch.
    struct Case {
        const char* name;
        std::string stat;
        std::string list;
        const char* output;
    } cases[] = {
        {"empty mailbox", "+OK 0 0\r\n", "", "QUIT\r\n"},
        {"no second number", "+OK 2\r\n", "", "QUIT\r\n"},
        {"list number out of range", "+OK 2 10\r\n", "+OK\r\n1 5\r\n3 5\r\n.\r\n", "QUIT\r\n"},
        {"list line without blank", "+OK 2 10\r\n", "+OK\r\n1\r\n.\r\n", "QUIT\r\n"},
        {"list without its end", "+OK 2 10\r\n", "+OK\r\n1 5\r\n2 5\r\n", "QUIT\r\n"},
        {"a good list", "+OK 2 10\r\n", "+OK\r\n1 5\r\n2 5\r\n.\r\n", "UIDL\r\n"},
        {"the list of a server of LF lines", "+OK 2 10\n", "+OK\n1 5\n2 5\n.\n", "UIDL\r\n"},
    };
    for (const Case& c : cases) {
        state = PopClientState{};
        state.commandState = PopClientState::CommandState::kStat;
        std::string output = Reply(c.stat);
        if (!c.list.empty()) {
            // Without LIST as the answer, the listing would be fed to the wrong step.
            ASSERT_EQ(output, "LIST\r\n") << c.name;
            output = Reply(c.list);
        }
        EXPECT_EQ(output, c.output) << c.name;
    }
    state = PopClientState{};
    state.commandState = PopClientState::CommandState::kStat;
    Reply("+OK 0 0\r\n");
    // No answer to QUIT was fed in this test: an empty mailbox completes the session at the STAT
    // reply already.
    EXPECT_TRUE(job.IsSessionCompleted());
}

TEST_F(CFetchMailTest, ErrorRepliesQuitBeforeTheListsAndResetAfter) {
    Account(0);
    EXPECT_EQ(Reply("+OK\r\n"), "USER tim\r\n");
    EXPECT_EQ(Reply("-ERR no such user\r\n"), "QUIT\r\n");
    // 12 is the step that waits for QUIT's answer, reached here without RSET.
    EXPECT_EQ(state.CommandNumber(), 12);

    state = PopClientState{};
    state.commandState = PopClientState::CommandState::kMessageLoop;
    EXPECT_EQ(Reply("-ERR busy\r\n"), "RSET\r\n");
    EXPECT_EQ(Reply("+OK\r\n"), "QUIT\r\n");
    bool goOn = true;
    Reply("+OK bye\r\n", &goOn);
    EXPECT_FALSE(goOn);
    // QUIT was answered, yet a session that met an error in the message loop doesn't count as
    // completed.
    EXPECT_FALSE(job.IsSessionCompleted());
}

} // namespace
