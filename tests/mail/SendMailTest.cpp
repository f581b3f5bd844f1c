// The send job: reply gathering, the envelope, dot-stuffing, the SMTP client
// dialogue against scripted replies, and the POP-before-SMTP path with a
// fake fetch job.
#include "MailFixture.h"
#include "foundation/CMd5.h"
#include "mail/CSendMail.h"
#include "mail/CScannEmail.h"
#include "mail/SmtpBodyEncoder.h"
#include "platform/WinConstants.h"
#include "server/CConnection.h"
#include "server/ProcessGlobals.h"

#include <atomic>
#include <memory>
#include <utility>
#include <fstream>

namespace {

// ---- replies ------------------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    // The pieces as they come from the network, each handed to Append on its own.
    std::vector<std::string> reads;
    std::vector<std::string> replies;
    // Bytes of a reply that has begun but has no line end yet; the reader must keep them for the
    // next Append.
    std::string rest;
};

// A reply ends at the first line whose code is not followed by "-". All pieces are appended before
// the first Take, so one Append may complete several replies and one reply may need several.
TEST(SmtpReplyReaderTest, RepliesEndAtTheirLastLineWhateverTheReads) {
    const std::vector<ReplyCase> cases = {
        {"one line", {"220 ready\r\n"}, {"220 ready\r\n"}, ""},
        {"line in pieces", {"22", "0 rea", "dy\r", "\n"}, {"220 ready\r\n"}, ""},
        {"multi-line", {"250-a\r\n250-SIZE 10\r\n", "250 ok\r\n"}, {"250-a\r\n250-SIZE 10\r\n250 ok\r\n"}, ""},
        // A 4xx or 5xx reply of several lines is as long as a 250 one.
        {"multi-line refusal", {"550-no\r\n550 really\r\n"}, {"550-no\r\n550 really\r\n"}, ""},
        {"bytes behind kept", {"250 a\r\n354 go"}, {"250 a\r\n"}, "354 go"},
        {"two at once", {"250 a\r\n251 b\r\n"}, {"250 a\r\n", "251 b\r\n"}, ""},
        {"bare code", {"221\n"}, {"221\n"}, ""},
        {"no code ends it", {"garbage\r\n"}, {"garbage\r\n"}, ""},
        {"NUL dropped", {std::string("250 o\0k\r\n", 9)}, {"250 ok\r\n"}, ""},
    };
    for (const ReplyCase& test : cases) {
        SmtpReplyReader reader;
        for (const std::string& read : test.reads) reader.Append(read);
        std::vector<std::string> replies;
        std::string reply;
        while (reader.Take(reply) == SmtpReplyReader::Result::kComplete) replies.push_back(reply);
        EXPECT_EQ(replies, test.replies) << test.name;
        // Completes whatever the reader still holds: "354 go" becomes the reply "354 go\n", which
        // proves that no byte of it was lost.
        reader.Append("\n");
        if (!test.rest.empty()) {
            ASSERT_EQ(reader.Take(reply), SmtpReplyReader::Result::kComplete) << test.name;
            EXPECT_EQ(reply, test.rest + "\n") << test.name;
        }
    }
}

TEST(SmtpReplyReaderTest, ReplyThatNeverEndsIsRefusedPastTheBound) {
    SmtpReplyReader reader;
    std::string reply;
    // Each line is 4 + 994 + 2 = 1000 bytes and has the "-" of a continuation, so the reply never
    // ends. The loop runs once more at or below the bound, which takes the total past kMaxReply.
    for (size_t sent = 0; sent <= SmtpReplyReader::kMaxReply; sent += 1000) reader.Append("250-" + std::string(994, 'x') + "\r\n");
    EXPECT_EQ(reader.Take(reply), SmtpReplyReader::Result::kTooLong);
    SmtpReplyReader unended;
    // The same bound holds for a single line that gets no line end.
    unended.Append(std::string(SmtpReplyReader::kMaxReply + 1, 'y'));
    EXPECT_EQ(unended.Take(reply), SmtpReplyReader::Result::kTooLong);
}

// ---- dot-stuffing ---------------------------------------------------------------------------

// The body goes out in CR LF lines with every line-leading dot doubled,
// whatever the stored file's line ends and however it is cut into chunks:
// no bare CR or LF reaches a server that might end the data there.
TEST(SendMailBodyTest, LinesEndInCrLfAndLeadingDotsAreDoubledAcrossChunks) {
    using namespace std::string_literals;
    // The stored text is what lies in the queue file, the wire text what the server must receive,
    // the closing dot line included. Rows with NUL bytes need the s suffix, since a plain literal
    // would be cut at its first NUL.
    const struct {
        const char* name;
        std::string stored;
        std::string wire;
    } cases[] = {
        {"CR LF lines", ".first\r\n.\r\nx.y\r\n", "..first\r\n..\r\nx.y\r\n.\r\n"},
        {"no last line end", "a\r\n.b", "a\r\n..b\r\n.\r\n"},
        {"bare LF end line", "a\n.\nMAIL FROM:<e@x>\n", "a\r\n..\r\nMAIL FROM:<e@x>\r\n.\r\n"},
        {"bare CR end line", "a\r.\rb\r", "a\r\n..\r\nb\r\n.\r\n"},
        {"LF dot CR LF", "a\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
        {"CR CR LF", "a\r\r\nb\r\n", "a\r\n\r\nb\r\n.\r\n"},
        // NULs are left out: "\0." would be a dot line to a server that drops them.
        {"NUL before a dot", "a\r\n\0.\r\nMAIL FROM:<e@x>\r\n"s, "a\r\n..\r\nMAIL FROM:<e@x>\r\n.\r\n"},
        {"NULs in a line and its end", "\0\n.\0\r\0\nb\0c\r\n"s, "\r\n..\r\nbc\r\n.\r\n"},
        {"empty", "", ".\r\n"},
    };
    for (const auto& c : cases) {
        // One more than the length puts the text into one chunk and is never 0, not even for the
        // empty message. Sizes 1 and 2 separate CR from LF and a line end from the dot behind it.
        for (size_t size : {c.stored.size() + 1, size_t{1}, size_t{2}}) {
            SmtpBodyEncoder body;
            std::string wire;
            for (size_t at = 0; at < c.stored.size(); at += size)
                body.Encode(std::string_view(c.stored).substr(at, size), wire);
            // Finish supplies a missing last line end before the dot line: "a\r\n.b" ends in
            // "..b\r\n.\r\n", while an empty message gets just ".\r\n".
            wire += body.Finish();
            EXPECT_EQ(wire, c.wire) << c.name << " in chunks of " << size;
        }
    }
}

// ---- the dialogue -----------------------------------------------------------------------------

const char* const kBody = "Subject: test\r\n\r\nline\r\n";

// Runs the send job without a network. A test calls Configure and Queue, then Claim to open the
// file, Converse to play the server's replies, and End to settle the files; after that it looks at
// the queue, the mailboxes and the log.
class SendMailFixture : public MailFixture {
protected:
    void SetUp() override {
        MailFixture::SetUp();
        g_LocalHostName = "host.test";
        std::filesystem::create_directories(dir.File("mail/Root"));
    }
    // The sender me@local.test (mailbox User1) sends through [SMTPSERVER] Up.
    void Configure(const std::string& server, const std::string& more = "") {
        WriteIni("RootUser=root@local.test\r\n"
                 "[MAILUSER]\r\nUser1=me@local.test,me,pw,Up,1\r\nRoot=root@local.test,root,pw,,1\r\n"
                 "[SMTPSERVER]\r\nUp=" + server + "\r\n" + more);
    }
    // Writes a queue file as the job expects it: the sender line, one line for each recipient,
    // then the message itself.
    void Queue(const std::vector<std::string>& recipients, const std::string& body = kBody,
               const std::string& name = "Out_00001.mai") {
        std::string bytes = "X-MailFr-Ixta-Server: me@local.test\r\n";
        for (const std::string& recipient : recipients) bytes += "X-MailTo-Ixta-Server: " + recipient + "\r\n";
        Touch(dir.File("mail/" + name), bytes + body);
    }
    // The job's look at its queue until it no longer says "listing": a
    // listing's slice may end before the folder is read on a busy machine.
    CSendMail::QueueClaim ClaimFile() {
        CSendMail::QueueClaim claim;
        while ((claim = job.ClaimQueueFile(state)) == CSendMail::QueueClaim::kListing) {
        }
        return claim;
    }
    // Claims the queue file and reads what PrepareMessage would.
    void Claim() {
        ASSERT_EQ(ClaimFile(), CSendMail::QueueClaim::kClaimed);
        ASSERT_TRUE(CSendMail::ReadEnvelope(state));
        // The codes and deferred replies run parallel to the recipients by index, so both need the
        // same length before the first reply is processed.
        state.recipientCodes.assign(state.recipients.size(), SendMailState::kAccepted);
        state.deferredReplies.assign(state.recipients.size(), "");
        ASSERT_TRUE(CEmailBaseFunktion::GetSenderSmtpServer(state.sender, state.serverHost, state.serverKey,
                                                            state.port, state.authMode, state.sslMode,
                                                            state.noCramMd5));
        // In the server entry TLS mode 2 asks for STARTTLS, that is, a connection that begins in
        // the clear and is switched on request.
        state.startTlsWanted = state.sslMode == 2;
        state.localHostName = "host.test";
    }
    // Each reply with the command the job must answer it with.
    void Converse(const std::vector<std::pair<std::string, std::string>>& steps) {
        // The steps build on each other, since the dialogue's position is kept in the state. A
        // wrong command in one step usually shows up in the steps after it as well.
        for (const auto& [reply, expected] : steps) {
            std::string command;
            // The return value tells whether the conversation continues; the 221 that answers QUIT
            // ends it.
            const bool goesOn = job.ProcessSmtpReply(state, reply, command);
            EXPECT_EQ(command, expected) << "reply " << reply;
            if (reply.rfind("221", 0) == 0) {
                EXPECT_FALSE(goesOn);
            }
            // The body is sent by the step, not by the dialogue.
            if (state.state == SendMailState::kSendBody) state.state = SendMailState::kReadReply;
        }
    }
    // Ends the job as the worker would, settling every file.
    void End() {
        // A local connection stands in for the worker's, because the cleanup finds the message
        // state through the connection.
        CConnection connection(&job);
        state.state = SendMailState::kFinished;
        // The state is moved away here, so a test that goes on with another message assigns a
        // fresh SendMailState first.
        connection.state = std::make_unique<SendMailState>(std::move(state));
        job.CleanUpConnectionParam(&connection);
        connection.state.reset();
        // The log must be on disk before a test reads Smtp.log.
        g_LogFile.FlushAndStop();
    }
    // Takes queue files in any condition: .mai waiting, .inp claimed and .err undeliverable.
    std::vector<std::string> Queued() {
        std::vector<std::string> names;
        for (const std::string& name : Names(Base()))
            if (name.rfind("Out_", 0) == 0) names.push_back(name);
        return names;
    }
    size_t MailsIn(const char* folder) {
        size_t count = 0;
        // Counts just the mails; a mailbox folder also holds its index.
        for (const std::string& name : Names(dir.File(std::string("mail/") + folder)))
            count += name.rfind("In_", 0) == 0;
        return count;
    }
    // Gives an empty string if the folder has no mail, so a search in the result fails instead of
    // the read.
    std::string FirstMailIn(const char* folder) {
        for (const std::string& name : Names(dir.File(std::string("mail/") + folder)))
            if (name.rfind("In_", 0) == 0) return dir.Read(std::string("mail/") + folder + "/" + name);
        return "";
    }
    std::string SmtpLog() { return dir.Read("Logfiles/Smtp.log"); }

    CSendMail job;
    SendMailState state;
};

std::string B64(const std::string& text) { return CScannEmail::EncodeBase64Text(text); }

// A greeting of two lines counts as one reply and is answered once, with the host name that Claim
// put into the state.
const std::pair<std::string, std::string> kGreeting{"220-welcome\r\n220 ready\r\n", "EHLO host.test\r\n"};

// A large queue is listed a slice of entries a step, then claimed oldest
// first; a file taken by another sender meanwhile is passed over, and a
// listing that finds nothing more ends the queue.
TEST_F(SendMailFixture, ALargeQueueIsListedInSlicesAndClaimedInOrder) {
    WriteIni("");
    // Two full slices and ten entries more, so the listing must report kListing at least twice
    // before it can claim a file.
    constexpr int kFiles = static_cast<int>(QueueListing::kSliceEntries) * 2 + 10;
    const auto name = [](int n) {
        char text[32];
        std::snprintf(text, sizeof text, "Out_%05d.mai", n);
        return std::string(text);
    };
    // Created from the highest number down, so that the order of creation cannot pass for the
    // expected order.
    for (int n = kFiles; n >= 1; --n) Queue({"a@remote.test"}, kBody, name(n));
    size_t listing = 0;
    CSendMail::QueueClaim claim;
    while ((claim = job.ClaimQueueFile(state)) == CSendMail::QueueClaim::kListing) ++listing;
    EXPECT_GE(listing, 2u);
    // By now the listing is complete and holds this name, and the first file is already claimed.
    // Renaming it plays another sender that got there first.
    std::filesystem::rename(dir.File("mail/" + name(2)), dir.File("mail/Out_00002.inp"));
    std::vector<std::string> claimed;
    // Starts with the claim that ended the loop above; calling ClaimQueueFile first would lose
    // Out_00001.
    for (; claim != CSendMail::QueueClaim::kEmpty; claim = job.ClaimQueueFile(state)) {
        if (claim == CSendMail::QueueClaim::kListing) continue;
        claimed.push_back(std::filesystem::path(state.queueFileName).filename().string());
        // Closes the claimed file before the next one is taken.
        state.queueFile.reset();
    }
    std::vector<std::string> expected;
    for (int n = 1; n <= kFiles; ++n)
        if (n != 2) expected.push_back(name(n).substr(0, 10) + "inp");
    EXPECT_EQ(claimed, expected);
}

TEST_F(SendMailFixture, MechanismIsChosenCramMd5ThenLoginThenPlain) {
    char digest[33];
    // CRAM-MD5 answers with the HMAC-MD5 of the decoded challenge under the password as key: 32
    // hex digits, and one byte more for the terminating NUL.
    HmacMd5("secret", "<1.2@up>", digest, sizeof digest);
    struct Case {
        const char* name;
        std::string server;
        std::string offer;
        // Reply and command pairs of the login. The first reply is empty because the offer above
        // plays that part.
        std::vector<std::pair<std::string, std::string>> exchange;
    };
    // The server entry's fifth item set to 1 forbids CRAM-MD5, so the second row falls to LOGIN
    // although the server offers both. The PLAIN text needs its length of 12 spelled out, as it
    // begins with a NUL: 1 + 4 + 1 + 6.
    const std::vector<Case> cases = {
        {"cram-md5", "up.test,2,user,secret", "250-up\r\n250-AUTH LOGIN CRAM-MD5 PLAIN\r\n250 SIZE\r\n",
         {{"", "AUTH CRAM-MD5\r\n"}, {"334 " + B64("<1.2@up>") + "\r\n", B64(std::string("user ") + digest) + "\r\n"}}},
        {"login when cram-md5 is forbidden", "up.test,2,user,secret,1,0", "250-up\r\n250 AUTH LOGIN CRAM-MD5 PLAIN\r\n",
         {{"", "AUTH LOGIN\r\n"},
          {"334 " + B64("Username:") + "\r\n", B64("user") + "\r\n"},
          {"334 " + B64("Password:") + "\r\n", B64("secret") + "\r\n"}}},
        {"plain", "up.test,2,user,secret", "250-up\r\n250 AUTH PLAIN\r\n",
         {{"", "AUTH PLAIN " + B64(std::string("\0user\0secret", 12)) + "\r\n"}}},
        {"no AUTH offered: no login", "up.test,2,user,secret", "250 up\r\n", {{"", "MAIL FROM:<me@local.test>\r\n"}}},
        {"mode 0 never logs in", "up.test,0,0", "250-up\r\n250 AUTH PLAIN\r\n", {{"", "MAIL FROM:<me@local.test>\r\n"}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Configure(test.server);
        Queue({"a@remote.test"});
        // End moved the previous row's state away, so this row starts from an empty one.
        state = SendMailState{};
        Claim();
        std::vector<std::pair<std::string, std::string>> steps{kGreeting};
        steps.push_back({test.offer, test.exchange.front().second});
        for (size_t i = 1; i < test.exchange.size(); ++i) steps.push_back(test.exchange[i]);
        // A 235 follows just where a login was begun; the other rows go from the EHLO reply
        // straight to MAIL FROM.
        if (state.authMode == 2 && test.exchange.front().second.rfind("AUTH", 0) == 0)
            steps.push_back({"235 ok\r\n", "MAIL FROM:<me@local.test>\r\n"});
        steps.push_back({"250 ok\r\n", "RCPT TO:<a@remote.test>\r\n"});
        steps.push_back({"250 ok\r\n", "DATA\r\n"});
        steps.push_back({"354 go\r\n", ""});
        steps.push_back({"250 queued\r\n", "QUIT\r\n"});
        steps.push_back({"221 bye\r\n", ""});
        Converse(steps);
        EXPECT_EQ(state.state, SendMailState::kNextMessage);
        // Comes before End, which takes the state away and stops the log.
        CSendMail::WriteSmtpLog(state);
        End();
        EXPECT_TRUE(Queued().empty());
        EXPECT_NE(SmtpLog().find(" me@local.test a@remote.test 250\r\n"), std::string::npos) << SmtpLog();
        // Otherwise the next row could find its line among those of this one.
        std::filesystem::remove(dir.File("Logfiles/Smtp.log"));
    }
}

// Log lines show where the dialogue stands by number; each step keeps its number.
TEST_F(SendMailFixture, LoggedCommandStateNumbersEachStepOfTheDialogue) {
    const auto expectSteps = [this](const std::vector<std::pair<std::string, int32_t>>& steps) {
        for (const auto& [reply, number] : steps) {
            std::string command;
            job.ProcessSmtpReply(state, reply, command);
            // The number checked is the state after the reply was processed, so it names the
            // command that has just been sent.
            EXPECT_EQ(static_cast<int32_t>(state.commandState), number) << reply;
        }
    };
    // No message is claimed for this part: the switch to TLS comes before any mail. After the
    // server's 220 the number is back at 0, since the greeting starts over.
    state.sslMode = 2;
    expectSteps({{"220 ready\r\n", 1}, {"250-up\r\n250 STARTTLS\r\n", 9}, {"220 go\r\n", 0}});

    Configure("up.test,2,user,secret,1,0");
    Queue({"a@remote.test"});
    state = SendMailState{};
    Claim();
    // MAIL FROM and RCPT TO share the number 3; DATA is 4 and the body 5. QUIT leaves -1, and the
    // 221 brings the number back to 0.
    expectSteps({
        {"220 ready\r\n", 1},
        {"250-up\r\n250 AUTH LOGIN\r\n", 6},
        {"334 " + B64("Username:") + "\r\n", 7},
        {"334 " + B64("Password:") + "\r\n", 8},
        {"235 ok\r\n", 3},
        {"250 ok\r\n", 3},
        {"250 ok\r\n", 4},
        {"354 go\r\n", 5},
        {"250 queued\r\n", -1},
        {"221 bye\r\n", 0},
    });
    End();
}

// A 4xx reply puts the message back into the queue, a 5xx reply sends it back to its sender. A
// login that cannot be tried at all keeps the message and tells the administrator instead, since
// the server entry and not the message is at odds with the server.
TEST_F(SendMailFixture, RefusalsBounceAndPassingFailuresGiveTheMessageBack) {
    struct Case {
        const char* name;
        std::string server;
        std::vector<std::pair<std::string, std::string>> steps;
        // Queue files expected after End; a message given back has its .mai name again.
        std::vector<std::string> queued;
        // Mails in the sender's mailbox User1.
        size_t bounces;
        // Mails in the mailbox of RootUser.
        size_t notices;
        const char* reason;
    };
    const std::string quit = "QUIT\r\n";
    const std::pair<std::string, std::string> ehlo{"250 up\r\n", "MAIL FROM:<me@local.test>\r\n"};
    // Some rows stop in mid-dialogue, for example after MAIL FROM with SIZE 0. End then gives the
    // message back, which is why Out_00001.mai is expected there without a failing reply.
    const std::vector<Case> cases = {
        {"451 at MAIL FROM", "up.test,0", {kGreeting, ehlo, {"451 later\r\n", quit}}, {"Out_00001.mai"}, 0, 0, ""},
        {"550 at MAIL FROM", "up.test,0", {kGreeting, ehlo, {"550 no\r\n", quit}}, {}, 1, 0, "550 no"},
        {"greeting refused", "up.test,0", {{"554 go away\r\n", quit}}, {}, 1, 0, "554 go away"},
        {"SIZE limit", "up.test,0", {kGreeting, {"250-up\r\n250 SIZE 50\r\n", quit}}, {}, 1, 0, "Email zu gro"},
        {"SIZE 0 is no limit", "up.test,0", {kGreeting, {"250-up\r\n250 SIZE 0\r\n", "MAIL FROM:<me@local.test>\r\n"}},
         {"Out_00001.mai"}, 0, 0, ""},
        {"no usable mechanism", "up.test,2,user,secret",
         {kGreeting, {"250-up\r\n250 AUTH GSSAPI\r\n", quit}}, {"Out_00001.mai"}, 0, 1, ""},
        {"AUTH refused with 535", "up.test,2,user,secret",
         {kGreeting, {"250 AUTH PLAIN\r\n", "AUTH PLAIN " + B64(std::string("\0user\0secret", 12)) + "\r\n"},
          {"535 bad\r\n", quit}}, {}, 1, 0, "535 bad"},
        {"AUTH LOGIN start refused with 454", "up.test,2,user,secret",
         {kGreeting, {"250 AUTH LOGIN\r\n", "AUTH LOGIN\r\n"}, {"454 later\r\n", quit}}, {"Out_00001.mai"}, 0, 0, ""},
        {"AUTH LOGIN without credentials", "up.test,2",
         {kGreeting, {"250 AUTH LOGIN\r\n", "AUTH LOGIN\r\n"}, {"334 " + B64("Username:") + "\r\n", quit}},
         {"Out_00001.mai"}, 0, 0, ""},
        // STARTTLS wanted but not offered: only CRAM-MD5 may cross in the clear.
        {"no STARTTLS, no password in the clear", "up.test,2,user,secret,0,2",
         {kGreeting, {"250-up\r\n250 AUTH LOGIN PLAIN\r\n", quit}}, {"Out_00001.mai"}, 0, 1, ""},
        {"no STARTTLS, CRAM-MD5 still", "up.test,2,user,secret,0,2",
         {kGreeting, {"250-up\r\n250 AUTH LOGIN CRAM-MD5\r\n", "AUTH CRAM-MD5\r\n"}}, {"Out_00001.mai"}, 0, 0, ""},
        {"DATA refused", "up.test,0",
         {kGreeting, ehlo, {"250 ok\r\n", "RCPT TO:<a@remote.test>\r\n"}, {"250 ok\r\n", "DATA\r\n"},
          {"554 no data\r\n", quit}}, {}, 1, 0, "554 no data"},
        {"end of data deferred", "up.test,0",
         {kGreeting, ehlo, {"250 ok\r\n", "RCPT TO:<a@remote.test>\r\n"}, {"250 ok\r\n", "DATA\r\n"}, {"354 go\r\n", ""},
          {"452 full\r\n", quit}}, {"Out_00001.mai"}, 0, 0, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        for (const char* folder : {"mail/User1", "mail/Root"}) {
            // The mailboxes are counted for each row, so mails of the row before must go.
            std::filesystem::remove_all(dir.File(folder));
            std::filesystem::create_directories(dir.File(folder));
        }
        // A file that the last row gave back would otherwise still be waiting when this row claims
        // its own.
        for (const std::string& name : Queued()) std::filesystem::remove(dir.File("mail/" + name));
        Configure(test.server);
        Queue({"a@remote.test"});
        state = SendMailState{};
        Claim();
        Converse(test.steps);
        End();
        EXPECT_EQ(Queued(), test.queued);
        EXPECT_EQ(MailsIn("User1"), test.bounces);
        EXPECT_EQ(MailsIn("Root"), test.notices);
        if (test.bounces) {
            EXPECT_NE(FirstMailIn("User1").find(test.reason), std::string::npos) << FirstMailIn("User1");
        }
    }
}

// The 500 to EHLO leads to a second greeting and not to QUIT, as a 5xx does at the other steps.
// The entry asks for STARTTLS and a login, and HELO offers neither.
TEST_F(SendMailFixture, EhloRefusedFallsBackToHelo) {
    Configure("up.test,2,user,secret,0,2");
    Queue({"a@remote.test"});
    Claim();
    // A HELO server is never asked for STARTTLS nor for a login.
    Converse({kGreeting, {"500 what\r\n", "HELO host.test\r\n"}, {"250 hi\r\n", "MAIL FROM:<me@local.test>\r\n"}});
}

// The 220 to STARTTLS brings no command, because the handshake has to come first. The job keeps
// that reply and uses it as the greeting of the encrypted session, since the server sends no new
// one.
TEST_F(SendMailFixture, StartTlsOfferedSwitchesAndGreetsAgain) {
    Configure("up.test,2,user,secret,0,2");
    Queue({"a@remote.test"});
    Claim();
    Converse({kGreeting, {"250-up\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n", "STARTTLS\r\n"}, {"220 go ahead\r\n", ""}});
    EXPECT_EQ(state.state, SendMailState::kSwitchToTls);
    // These two lines take the place of the handshake, which needs a real connection.
    state.tlsUp = true;
    state.state = SendMailState::kReadReply;
    // The saved 220 starts the dialogue again over TLS; now LOGIN is allowed.
    Converse({{state.savedReply, "EHLO host.test\r\n"}, {"250-up\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n", "AUTH LOGIN\r\n"}});
}

// A reply to RCPT TO belongs to the recipient just named: the 550 that is answered with RCPT TO
// for c refuses b. The other two still get the message.
TEST_F(SendMailFixture, SecondOfThreeRefusedGetsOneBounceAndLogLines) {
    Configure("up.test,0");
    Queue({"a@remote.test", "b@remote.test", "c@remote.test"});
    Claim();
    Converse({kGreeting,
              {"250 up\r\n", "MAIL FROM:<me@local.test>\r\n"},
              {"250 ok\r\n", "RCPT TO:<a@remote.test>\r\n"},
              {"250 ok\r\n", "RCPT TO:<b@remote.test>\r\n"},
              {"550 unknown b\r\n", "RCPT TO:<c@remote.test>\r\n"},
              {"250 ok\r\n", "DATA\r\n"},
              {"354 go\r\n", ""},
              {"250 queued\r\n", "QUIT\r\n"},
              {"221 bye\r\n", ""}});
    CSendMail::WriteSmtpLog(state);
    End();
    EXPECT_TRUE(Queued().empty());
    ASSERT_EQ(MailsIn("User1"), 1u);
    const std::string bounce = FirstMailIn("User1");
    EXPECT_NE(bounce.find("Sie an:\r\nb@remote.test\r\ngesendet"), std::string::npos) << bounce;
    EXPECT_NE(bounce.find("550 unknown b"), std::string::npos);
    const std::string log = SmtpLog();
    // The refused recipient is logged with 998 and not with the server's 550.
    const size_t a = log.find(" a@remote.test 250\r\n"), b = log.find(" b@remote.test 998\r\n"),
                 c = log.find(" c@remote.test 250\r\n");
    ASSERT_NE(a, std::string::npos) << log;
    // npos is the largest value, so a missing b fails at b < c and a missing c needs the last
    // test. The comparison also fixes the log order as that of the recipients.
    EXPECT_TRUE(a < b && b < c && c != std::string::npos) << log;
}

// One recipient is accepted, one deferred and one refused. The deferred one alone moves to a new
// queue file, so a later run does not send the message to a again.
TEST_F(SendMailFixture, DeferredRecipientsGetAQueueFileOfTheirOwn) {
    Configure("up.test,0");
    Queue({"a@remote.test", "b@remote.test", "c@remote.test"}, "Subject: grey\r\n\r\n.dot\r\nbody\r\n");
    Claim();
    Converse({kGreeting,
              {"250 up\r\n", "MAIL FROM:<me@local.test>\r\n"},
              {"250 ok\r\n", "RCPT TO:<a@remote.test>\r\n"},
              {"250 ok\r\n", "RCPT TO:<b@remote.test>\r\n"},
              {"451 greylisted\r\n", "RCPT TO:<c@remote.test>\r\n"},
              {"550 unknown\r\n", "DATA\r\n"},
              {"354 go\r\n", ""},
              {"250 queued\r\n", "QUIT\r\n"},
              {"221 bye\r\n", ""}});
    // While the job runs the new file is out of its sight.
    EXPECT_EQ(Queued(), (std::vector<std::string>{"Out_00001.inp", "Out_00002.inp"}));
    CSendMail::WriteSmtpLog(state);
    End();
    ASSERT_EQ(Queued(), std::vector<std::string>{"Out_00002.mai"});
    // The copy names b as its one recipient and keeps ".dot" as stored; the doubling of dots
    // belongs to the wire and must not reach the file.
    EXPECT_EQ(dir.Read("mail/Out_00002.mai"),
              "X-MailFr-Ixta-Server: me@local.test\r\nX-MailTo-Ixta-Server: b@remote.test\r\n"
              "Subject: grey\r\n\r\n.dot\r\nbody\r\n");
    // This bounce is for c, whose 550 is final; the 451 for b causes none.
    EXPECT_EQ(MailsIn("User1"), 1u);
    EXPECT_NE(SmtpLog().find(" b@remote.test 451\r\n"), std::string::npos) << SmtpLog();
}

// Nobody accepted the message, so DATA is skipped. The original file returns under its own name,
// and no second file is split off.
TEST_F(SendMailFixture, EveryRecipientDeferredGivesTheMessageBackWhole) {
    Configure("up.test,0");
    Queue({"a@remote.test", "b@remote.test"});
    Claim();
    Converse({kGreeting,
              {"250 up\r\n", "MAIL FROM:<me@local.test>\r\n"},
              {"250 ok\r\n", "RCPT TO:<a@remote.test>\r\n"},
              {"451 greylisted\r\n", "RCPT TO:<b@remote.test>\r\n"},
              {"451 greylisted\r\n", "QUIT\r\n"}});
    End();
    EXPECT_EQ(Queued(), std::vector<std::string>{"Out_00001.mai"});
    EXPECT_EQ(MailsIn("User1"), 0u);
}

// Final refusals leave nothing to send or to try again: the queue file goes away and the sender
// gets one bounce for each recipient.
TEST_F(SendMailFixture, EveryRecipientRefusedEndsWithoutData) {
    Configure("up.test,0");
    Queue({"a@remote.test", "b@remote.test"});
    Claim();
    Converse({kGreeting,
              {"250 up\r\n", "MAIL FROM:<me@local.test>\r\n"},
              {"250 ok\r\n", "RCPT TO:<a@remote.test>\r\n"},
              {"550 no\r\n", "RCPT TO:<b@remote.test>\r\n"},
              {"550 no\r\n", "QUIT\r\n"}});
    End();
    EXPECT_TRUE(Queued().empty());
    EXPECT_EQ(MailsIn("User1"), 2u);
}

TEST_F(SendMailFixture, NoticeOfThisServerIsNeverBounced) {
    Configure("up.test,0");
    // DeliverNoticeMail writes this X-Precedence line into its mails, and ReadEnvelope recognises
    // it. A notice that fails is dropped, so that one failure cannot lead to an endless chain of
    // notices.
    Queue({"a@remote.test"}, "Subject: notice\r\nX-Precedence: ixtamsg\r\n\r\nbody\r\n");
    Claim();
    EXPECT_TRUE(state.notice);
    Converse({{"554 no\r\n", "QUIT\r\n"}});
    End();
    EXPECT_TRUE(Queued().empty());
    EXPECT_EQ(MailsIn("User1"), 0u);
}

// The sender has no mailbox here and no RootUser is set, so the bounce reaches nobody. The message
// is then kept as .err, a name the queue does not pick up again.
TEST_F(SendMailFixture, UndeliverableBounceMarksTheFileUndeliverable) {
    WriteIni("[MAILUSER]\r\nUser1=other@local.test,me,pw,Up,1\r\n[SMTPSERVER]\r\nUp=up.test,0\r\n");
    Touch(dir.File("mail/Out_00001.mai"),
          "X-MailFr-Ixta-Server: nobody@else.test\r\nX-MailTo-Ixta-Server: a@remote.test\r\n" + std::string(kBody));
    // Claim is not used, as it insists on an SMTP server for the sender and this one is unknown.
    ASSERT_EQ(ClaimFile(), CSendMail::QueueClaim::kClaimed);
    ASSERT_TRUE(CSendMail::ReadEnvelope(state));
    job.BounceOrKeep(state, "no server");
    End();
    EXPECT_EQ(Queued(), std::vector<std::string>{"Out_00001.err"});
}

// ---- the envelope -------------------------------------------------------------------------------

TEST_F(SendMailFixture, EnvelopeIsOnlyTheHeadOfTheFile) {
    struct Case {
        const char* name;
        std::string file;
        // A file without a sender, without a recipient in its head, or with an envelope line of
        // 3000 characters is refused.
        bool valid;
        std::vector<std::string> recipients;
        std::string body;
    };
    const std::string from = "X-MailFr-Ixta-Server: me@local.test\r\n";
    const std::vector<Case> cases = {
        {"plain", from + "X-MailTo-Ixta-Server: a@r.test\r\nSubject: x\r\n\r\nbody\r\n", true, {"a@r.test"},
         "Subject: x\r\n\r\nbody\r\n"},
        {"header line does not relay",
         from + "X-MailTo-Ixta-Server: a@r.test\r\nSubject: x\r\nX-MailTo-Ixta-Server: evil@r.test\r\n\r\nb\r\n", true,
         {"a@r.test"}, "Subject: x\r\nX-MailTo-Ixta-Server: evil@r.test\r\n\r\nb\r\n"},
        {"recipient only in the header",
         from + "Subject: x\r\nX-MailTo-Ixta-Server: evil@r.test\r\n\r\nb\r\n", false, {}, ""},
        {"no sender", "X-MailTo-Ixta-Server: a@r.test\r\n\r\nb\r\n", false, {}, ""},
        {"over-long envelope line", from + "X-MailTo-Ixta-Server: " + std::string(3000, 'a') + "\r\n\r\nb\r\n", false,
         {}, ""},
        {"empty message", from + "X-MailTo-Ixta-Server: a@r.test\r\n", true, {"a@r.test"}, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Touch(dir.File("mail/q.inp"), test.file);
        SendMailState record;
        record.queueFile = std::make_unique<CStdFile>(dir.File("mail/q.inp"), win::OPEN_EXISTING, win::GENERIC_READ,
                                                      win::FILE_SHARE_READ);
        EXPECT_EQ(CSendMail::ReadEnvelope(record), test.valid);
        if (!test.valid) continue;
        EXPECT_EQ(record.recipients, test.recipients);
        std::string body(4096, '\0');
        // Reads on from where ReadEnvelope left the file. The next byte must be the first of the
        // message, because the body is sent from that position.
        record.queueFile->Read(body.data(), 4096);
        // Cuts the buffer to the bytes really read, 0 for the empty message.
        body.resize(record.queueFile->GetReadCount());
        EXPECT_EQ(body, test.body);
    }
}

// ---- POP before SMTP --------------------------------------------------------------------------------

class FakeFetchJob : public FetchMailJob {
public:
    // The count is shared: a job the send job orphans may outlive the test.
    explicit FakeFetchJob(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) { ++*alive_; }
    // The count shows when the job was deleted, which the tests cannot learn from their raw
    // pointer.
    ~FakeFetchJob() override { --*alive_; }
    int HandleConnection(CConnection*) override { return 0; }
    void SetAccount(const MailAccount& value) override { account = value; }
    bool IsJobEnded() override { return ended; }
    void SetJobEnded() override { ended = true; }
    bool IsDistributionDone() override { return distributed; }
    void SetDistributionDone() override { distributed = true; }
    void DistributeSpool(const std::vector<int>&) override {}
    void SetLoginOnly() override { loginOnly = true; }
    bool IsSessionCompleted() override { return completed; }

    MailAccount account;
    // The test sets these by hand to play a fetch job that has ended, has distributed its mail, or
    // has completed its session.
    std::atomic<bool> ended{false}, distributed{false}, completed{false};
    bool loginOnly = false;

private:
    std::shared_ptr<std::atomic<int>> alive_;
};

// Drives the job through HandleConnection, one step at a time, with the fake in place of the real
// fetch job. Nothing runs in the background, so a step sees exactly the flags the test has set.
class PopBeforeSmtpTest : public SendMailFixture {
protected:
    void SetUp() override {
        SendMailFixture::SetUp();
        // The factories are shared by the whole process. TearDown puts this one back, as the
        // lambda below refers to a fixture that is gone after the test.
        saved = SchedulerJobFactories::Registered().fetchMail;
        SchedulerJobFactories::Registered().fetchMail = [this] {
            return std::unique_ptr<FetchMailJob>(new FakeFetchJob(alive));
        };
        CSendMail::Host host;
        // Keeps just a pointer to the queued job and does not run it.
        host.queueJob = [this](CServerFunktion* queued, const char* name) {
            fake = dynamic_cast<FakeFetchJob*>(queued);
            queuedName = name;
        };
        host.isMailFetchPending = [this] { return fetchPending.load(); };
        job.SetHost(host);
    }
    void TearDown() override {
        SchedulerJobFactories::Registered().fetchMail = saved;
        SendMailFixture::TearDown();
    }
    // [SMTPSERVER] Up logs in to [POP3SERVERS] Box first, then waits `pause`.
    void ConfigurePop(int pause) {
        // Up logs in with mode 1, so its third item names the POP3 entry and the fourth is the
        // pause. The port in Box differs from the standard one and can be recognised in the
        // account.
        WriteIni("RootUser=root@local.test\r\n"
                 "[MAILUSER]\r\nUser1=me@local.test,me,pw,Up,1\r\nRoot=root@local.test,root,pw,,1\r\n"
                 "[SMTPSERVER]\r\nUp=127.0.0.1:1,1,Box," + std::to_string(pause) + "\r\n"
                 "[POP3SERVERS]\r\nBox=pop.test:1110,popuser,poppass,0,User1,1,0,0,2\r\n");
    }
    int Step() { return job.HandleConnection(&connection); }
    SendMailState& Record() { return *connection.State<SendMailState>(); }

    std::function<std::unique_ptr<FetchMailJob>()> saved;
    std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
    // Set when the send job queues its login. It must not be used once alive has dropped to 0.
    FakeFetchJob* fake = nullptr;
    std::string queuedName;
    std::atomic<bool> fetchPending{false};
    CConnection connection{&job};
};

TEST_F(PopBeforeSmtpTest, LoginOnlyJobIsQueuedAndItsSuccessLeadsToTheConnection) {
    ConfigurePop(-5);
    Queue({"a@remote.test"});
    Queue({"b@remote.test"}, kBody, "Out_00002.mai");
    ASSERT_EQ(Step(), 1);
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(queuedName, "Fetch Mail");
    EXPECT_TRUE(fake->loginOnly);
    EXPECT_EQ(fake->account.host, "pop.test");
    EXPECT_EQ(fake->account.port, 1110);
    EXPECT_EQ(fake->account.user, "popuser");
    // Box names User1 as its recipient, yet the account carries DIST. The job is there for the
    // login alone, as loginOnly says.
    EXPECT_EQ(fake->account.recipient, "DIST");
    EXPECT_EQ(fake->account.loginMethod, 2);
    EXPECT_EQ(Record().state, SendMailState::kPopLogin);
    // Not yet both flags: the job waits.
    fake->completed = true;
    // Ended without being distributed is not enough: the send job must not delete a fetch job that
    // is still in use.
    fake->ended = true;
    EXPECT_EQ(Step(), 1);
    EXPECT_EQ(Record().state, SendMailState::kPopLogin);
    fake->distributed = true;
    EXPECT_EQ(Step(), 1);
    // The send job has deleted the fake, so the pointer is invalid from here on.
    EXPECT_EQ(alive->load(), 0);
    // The negative pause counts as none: straight on to the connection.
    EXPECT_EQ(Record().state, SendMailState::kDialling);
    // The SMTP entry's key is remembered, not the name of the POP3 entry.
    EXPECT_EQ(Record().popAccountsDone, std::vector<std::string>{"Up"});
}

// Both end flags are set while completed stays false, and that is what makes it a failed login.
// The message goes back for a later run, and the administrator is told.
TEST_F(PopBeforeSmtpTest, FailedLoginGivesBackWithNoticeAndCode999) {
    ConfigurePop(0);
    Queue({"a@remote.test"});
    Step();
    ASSERT_NE(fake, nullptr);
    fake->ended = true;
    fake->distributed = true;
    Step();
    EXPECT_EQ(Record().state, SendMailState::kNextMessage);
    EXPECT_EQ(Record().backToQueue.size(), 1u);
    EXPECT_EQ(MailsIn("Root"), 1u);
    EXPECT_NE(FirstMailIn("Root").find("Authentication fehlgeschlagen"), std::string::npos);
    // End is not called in this test, so the log has to be flushed here.
    g_LogFile.FlushAndStop();
    EXPECT_NE(SmtpLog().find(" me@local.test a@remote.test 999\r\n"), std::string::npos) << SmtpLog();
}

// While mail is being fetched no login is queued. The first step sets the message aside, the
// second finds nothing else to send and waits, and the third shows that the wait holds.
TEST_F(PopBeforeSmtpTest, MessageWaitsWhileMailFetchingIsPending) {
    ConfigurePop(0);
    Queue({"a@remote.test"});
    fetchPending = true;
    Step();
    EXPECT_EQ(fake, nullptr);
    EXPECT_EQ(Record().deferred.size(), 1u);
    Step();
    EXPECT_EQ(Record().state, SendMailState::kWaitForFetch);
    Step();
    EXPECT_EQ(Record().state, SendMailState::kWaitForFetch);
    fetchPending = false;
    // One step leaves the wait, the next takes up the message again and queues its login.
    Step();
    Step();
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(Record().state, SendMailState::kPopLogin);
}

TEST_F(PopBeforeSmtpTest, JobEndingFirstLeavesThePopJobToBeDeletedWhenItEnds) {
    ConfigurePop(0);
    Queue({"a@remote.test"});
    Step();
    ASSERT_NE(fake, nullptr);
    // The send job ends while the login is still queued. It cannot delete a job that others still
    // use, so it hands it over to the orphans.
    job.CleanUpConnectionParam(&connection);
    EXPECT_TRUE(job.IsDone());
    // The claimed message went back to the queue.
    EXPECT_EQ(Queued(), std::vector<std::string>{"Out_00001.mai"});
    // The fake has not ended yet, so the first sweep must leave it alone; the second one, after
    // both flags are set, deletes it.
    CSendMail::SweepOrphanedPopJobs();
    EXPECT_EQ(alive->load(), 1);
    fake->ended = true;
    fake->distributed = true;
    CSendMail::SweepOrphanedPopJobs();
    EXPECT_EQ(alive->load(), 0);
}

TEST_F(PopBeforeSmtpTest, MissingAccountBouncesAndAServerWithoutFetchJobGivesBack) {
    // Up names a POP3 entry that does not exist. The sender gets a bounce, whereas a missing fetch
    // job, tested below, keeps the message in the queue.
    WriteIni("[MAILUSER]\r\nUser1=me@local.test,me,pw,Up,1\r\n[SMTPSERVER]\r\nUp=up.test,1,NoSuchBox\r\n");
    Queue({"a@remote.test"});
    Step();
    EXPECT_EQ(MailsIn("User1"), 1u);
    EXPECT_NE(FirstMailIn("User1").find("Smtp-Server Einstellungen nicht korrekt"), std::string::npos);

    // Without a factory no login can be started. The message is given back and RootUser gets a
    // notice; TearDown restores the factory.
    SchedulerJobFactories::Registered().fetchMail = nullptr;
    ConfigurePop(0);
    Queue({"a@remote.test"}, kBody, "Out_00002.mai");
    Step();
    Step();
    EXPECT_EQ(Record().backToQueue.size(), 1u);
    EXPECT_EQ(MailsIn("Root"), 1u);
}

} // namespace
