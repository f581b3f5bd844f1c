// POP3 sessions stepped in-process against a mailbox of the mail store.
#include "foundation/CMd5.h"
#include "mail/CMailDatabase.h"
#include "mail/CScannEmail.h"
#include "mail/MailFileWriter.h"
#include "mail/MailFixture.h"
#include "mailbox/CPopServer.h"
#include "server/CConnection.h"
#include "server/CServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>

namespace {

// The kernel completes a loopback connect as soon as the listening socket has queued it, so client
// and service can share one thread. The caller owns the returned descriptor.
int ConnectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
}

// One client of a POP3 service whose connections the test steps itself.
class Client {
public:
    // The service listens on a port chosen by the system, so it is asked for the number first. The
    // client has to connect before CreateConnection, which takes the connection that ReadSelect
    // waited for.
    Client(CPopServer& server) : server_(server) {
        std::string address;
        uint16_t port = 0;
        server.GetSocket()->GetLocalAddress(address, port);
        fd_ = ConnectTo(port);
        EXPECT_TRUE(server.GetSocket()->ReadSelect(2000000));
        connection_.reset(server.CreateConnection());
    }
    ~Client() { End(); }

    // The service cleans up its session state while the connection still exists; only then is the
    // connection destroyed. Both members are left empty, so the destructor may call this again
    // after a test has done so.
    void End() {
        if (connection_) server_.CleanUpConnectionParam(connection_.get());
        connection_.reset();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Steps until a line has come; empty when none does.
    std::string Line() {
        // Text already received is searched before the service is stepped again, so lines that
        // came together are handed out one by one. Each step waits at most 1 ms for data, which
        // bounds the polling of a silent service to about three seconds.
        for (int round = 0; round < 3000; ++round) {
            const size_t end = pending_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 2);
                return line;
            }
            Step();
        }
        return {};
    }
    // Lines up to and with the terminating ".".
    std::string Multi() {
        std::string text;
        for (std::string line = Line(); line != "."; line = Line()) {
            // A blank line of a message also reads as an empty string, so that alone does not end
            // the loop: nothing may be pending and the session must be over as well. Doubled dots
            // are kept as sent.
            if (line.empty() && pending_.empty() && !stepping_) break;
            text += line + "\n";
        }
        return text;
    }
    // With MSG_NOSIGNAL, sending to a connection the service has closed returns an error instead
    // of killing the test process with SIGPIPE.
    void Send(const std::string& bytes) { send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Closes only the sending half: the service sees the end of input, while its replies can still
    // be received.
    void CloseSending() { shutdown(fd_, SHUT_WR); }
    std::string Command(const std::string& line) {
        Send(line + "\r\n");
        return Line();
    }
    // True once the service has ended the session.
    bool Ended() {
        for (int round = 0; round < 3000 && stepping_; ++round) Step();
        return !stepping_;
    }
    // One turn of the service, then one read by the client. After HandleConnection has returned 0
    // it is not called again, but the socket is still read, so that the last replies of an ended
    // session arrive.
    void Step() {
        if (stepping_ && connection_) stepping_ = server_.HandleConnection(connection_.get()) != 0;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 1) > 0) {
            char buffer[65536];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) pending_.append(buffer, static_cast<size_t>(n));
        }
    }
    // Usable only until End(), which destroys the connection that holds the state.
    PopSession& Session() { return *connection_->State<PopSession>(); }
    CConnection& Connection() { return *connection_; }

private:
    // Held by reference and used by End(), so the service must outlive its clients.
    CPopServer& server_;
    std::unique_ptr<CConnection> connection_;
    int fd_ = -1;
    std::string pending_;
    bool stepping_ = true;
};

class PopSessionTest : public MailFixture {
protected:
    void SetUp() override {
        MailFixture::SetUp();
        WriteIni("[MAILUSER]\r\nUser1=demo@ixta.test,demo,secret,,1,0,,0,0,0,0\r\n"
                 "User2=other@ixta.test,other,pw2,,1,0,,0,0,0,0\r\n");
        std::filesystem::create_directories(dir.File("mail/User2"));
        CStdSocket::Startup();
        // Port 0 lets the system pick a free port. The service lives between Startup and Cleanup
        // of the sockets, hence the reset before Cleanup in TearDown.
        server = std::make_unique<CPopServer>(htonl(INADDR_LOOPBACK), 0);
    }
    void TearDown() override {
        server.reset();
        CStdSocket::Cleanup();
        MailFixture::TearDown();
    }
    // A stored message with its row, as delivery leaves it.
    void Deliver(const std::string& text) {
        // Messages are numbered in the order of delivery: the first becomes In_00001.mai. They go
        // to User1, whose login name is "demo".
        MailFileWriter writer;
        ASSERT_TRUE(writer.Create("\\User1", true));
        ASSERT_TRUE(writer.Write(text));
        ASSERT_TRUE(writer.Complete("mai"));
    }
    int64_t Rows() {
        CMailDatabase database;
        EXPECT_TRUE(database.Open(Mailbox() + "/Mail3.db"));
        return database.CountMails();
    }
    // The 26 characters compared are the fixed start of the greeting; what follows holds a
    // timestamp that differs from connection to connection.
    std::unique_ptr<Client> LoggedIn(const std::string& user = "demo", const std::string& password = "secret") {
        auto client = std::make_unique<Client>(*server);
        EXPECT_EQ(client->Line().substr(0, 26), "+OK Ixta-Server POP3 ready");
        EXPECT_EQ(client->Command("USER " + user), "+OK User name accepted");
        EXPECT_EQ(client->Command("PASS " + password), "+OK Passwort Ok");
        return client;
    }

    std::unique_ptr<CPopServer> server;
};

// The angle brackets stay part of the result, because the digests of APOP and CRAM-MD5 are taken
// over them too.
std::string TimestampOf(const std::string& greeting) {
    std::smatch found;
    EXPECT_TRUE(std::regex_search(greeting, found, std::regex("<[^>]+>"))) << greeting;
    return found.empty() ? std::string() : found[0].str();
}

TEST_F(PopSessionTest, DeletedMessagesGoAtQuitWithTheirRows) {
    Deliver("Subject: one\r\n\r\n1\r\n");
    Deliver("Subject: two\r\n\r\n.2\r\n");
    Deliver("Subject: three\r\n\r\n3\r\n");
    auto client = LoggedIn();
    EXPECT_TRUE(std::filesystem::exists(Mailbox() + "/lock"));
    // The sizes count the stored bytes with each CR LF as two: 19 + 20 + 21 = 60. The dot that
    // RETR doubles in message 2 is not counted.
    EXPECT_EQ(client->Command("STAT"), "+OK 3 60");
    EXPECT_EQ(client->Command("DELE 2"), "+OK message deletetd");
    EXPECT_EQ(client->Command("LIST"), "+OK 2 messages (40 octets)");
    // The messages left keep their numbers after a DELE, so 3 does not become 2.
    EXPECT_EQ(client->Multi(), "1 19\n3 21\n");
    EXPECT_EQ(client->Command("RETR 2"), "-ERR messages is deleted");
    EXPECT_EQ(client->Command("DELE 2"), "-ERR messages is deleted");
    EXPECT_EQ(client->Command("RSET"), "+OK");
    EXPECT_EQ(client->Command("RETR 2"), "+OK");
    EXPECT_EQ(client->Multi(), "Subject: two\n\n..2\n");
    EXPECT_EQ(client->Command("DELE 2"), "+OK message deletetd");
    EXPECT_EQ(client->Command("QUIT"), "+OK Ixta-Server POP3 signing off");
    EXPECT_TRUE(client->Ended());
    // DELE only marks a message; its file and row go at QUIT. The list of names also shows that
    // the lock file is gone.
    EXPECT_EQ(Names(Mailbox()), (std::vector<std::string>{"In_00001.mai", "In_00003.mai", "Mail3.db"}));
    EXPECT_EQ(Rows(), 2);
}

TEST_F(PopSessionTest, ASessionEndedWithoutQuitDeletesNothingAndLetsTheMailboxGo) {
    Deliver("Subject: one\r\n\r\n1\r\n");
    auto client = LoggedIn();
    EXPECT_EQ(client->Command("DELE 1"), "+OK message deletetd");
    // Ends the session by the service's cleanup alone, with the deletion still only marked. The
    // lock must go here too, or the mailbox would stay closed to later logins.
    client->End();
    EXPECT_FALSE(std::filesystem::exists(Mailbox() + "/lock"));
    EXPECT_TRUE(std::filesystem::exists(Mailbox() + "/In_00001.mai"));
    EXPECT_EQ(Rows(), 1);
}

TEST_F(PopSessionTest, AQuitSentRightBeforeTheCloseStillDeletes) {
    Deliver("Subject: one\r\n\r\n1\r\n");
    Deliver("Subject: two\r\n\r\n2\r\n");
    auto client = LoggedIn();
    // Both commands and the end of input may reach the service at once. It has to work off the
    // lines already received before it treats the connection as closed, or message 1 would stay.
    client->Send("DELE 1\r\nQUIT\r\n");
    client->CloseSending();
    EXPECT_TRUE(client->Ended());
    EXPECT_EQ(Names(Mailbox()), (std::vector<std::string>{"In_00002.mai", "Mail3.db"}));
}

TEST_F(PopSessionTest, ALockedMailboxRefusesASecondLoginUntilItIsFree) {
    auto first = LoggedIn();
    Client second(*server);
    second.Line();
    EXPECT_EQ(second.Command("USER demo"), "+OK User name accepted");
    EXPECT_EQ(second.Command("PASS secret"), "-ERR [IN-USE] unable to lock mailbox");
    EXPECT_EQ(second.Command("STAT"), "-ERR command not allowed in auth. state");
    EXPECT_EQ(first->Command("QUIT"), "+OK Ixta-Server POP3 signing off");
    EXPECT_TRUE(first->Ended());
    // The refused login left the session in the authorization state with its user name kept, so
    // PASS alone is enough once the first session has let go of the lock.
    EXPECT_EQ(second.Command("PASS secret"), "+OK Passwort Ok");
}

TEST_F(PopSessionTest, RepliesToNumbersAndWordsOutOfPlace) {
    Deliver("A: 1\r\n\r\nx\r\n");
    Deliver("A: 2\r\n\r\nx\r\n");
    Deliver("A: 3\r\n\r\nx\r\n");
    auto client = LoggedIn();
    struct Case {
        const char* command;
        const char* reply;
    } cases[] = {
        {"LIST 0", "-ERR index out of range"},      {"RETR -1", "-ERR index out of range"},
        {"TOP 99 1", "-ERR index out of range"},    {"UIDL 4", "-ERR index out of range"},
        {"RETR", "-ERR command error"},             {"DELE", "-ERR command error"},
        {"TOP 1", "-ERR command error"},            {"TOP", "-ERR command error"},
        {"LIST 2", "+OK 2 11"},                     {"noop", "+OK"},
        {"USER demo", "-ERR command not allowed in transaction state"},
        {"XTND", "-ERR no such command"},           {"", "-ERR no such command"},
        {"RETR 4294967297", "-ERR index out of range"},
    };
    // A missing argument is a command error, while a number outside 1 to 3 is out of range. Each
    // message has 11 bytes: 4 for the header line, 2 for each of its three line ends and 1 for the
    // body. 4294967297 must not wrap round to message 1.
    for (const Case& c : cases) EXPECT_EQ(client->Command(c.command), c.reply) << c.command;
}

TEST_F(PopSessionTest, CommandsThatArriveTogetherAreAnsweredInOrder) {
    auto client = LoggedIn();
    // STAT stands between two NOOPs because its reply differs from theirs, which makes a changed
    // order visible.
    client->Send("NOOP\r\nSTAT\r\nNOOP\r\n");
    EXPECT_EQ(client->Line(), "+OK");
    EXPECT_EQ(client->Line(), "+OK 0 0");
    EXPECT_EQ(client->Line(), "+OK");
}

TEST_F(PopSessionTest, AnOverLongLineIsRefusedAndTheSessionGoesOn) {
    Client client(*server);
    client.Line();
    // The 70600 characters before the CR LF form one line that comes in two sends. It must earn a
    // single error, and the rest of it must be dropped up to its line end, or CAPA would not be
    // the next command answered.
    client.Send(std::string(600, 'x'));
    client.Send(std::string(70000, 'y') + "\r\nCAPA\r\n");
    EXPECT_EQ(client.Line(), "-ERR command error");
    EXPECT_EQ(client.Line(), "+OK Capability list follows");
}

TEST_F(PopSessionTest, ThreeWrongPasswordsBlockThatUserFromThatAddressOnly) {
    Client client(*server);
    client.Line();
    client.Command("USER demo");
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(client.Command("PASS wrong"), "-ERR invalid username or password");
    // The right password is refused as well, so the block counts before the password does.
    EXPECT_EQ(client.Command("PASS secret"),
              "-ERR Brute Force Attack, your IP has been looked, and futher _access is not allowed.");
    EXPECT_EQ(client.Line(), "+OK Ixta-Server POP3 signing off");
    EXPECT_TRUE(client.Ended());

    Client again(*server);
    again.Line();
    // The block outlives the connection that caused it and already answers USER. The login of
    // "other" below comes from the same loopback address and succeeds, so the address alone is not
    // blocked.
    EXPECT_EQ(again.Command("USER demo").substr(0, 26), "-ERR Brute Force Attack, y");

    auto other = LoggedIn("other", "pw2");
    EXPECT_EQ(other->Command("STAT"), "+OK 0 0");
}

TEST_F(PopSessionTest, ApopAndCramMd5AnswerTheTimestampOfTheirOwnConnection) {
    Client client(*server);
    const std::string timestamp = TimestampOf(client.Line());
    CMd5 md5;
    // APOP's digest is the MD5 of the timestamp, brackets included, followed directly by the
    // password. The two refused attempts before the right one leave the session open.
    const std::string joined = timestamp + "secret";
    md5.Update(joined.data(), joined.size());
    md5.Final();
    const std::string digest = md5.GetHexDigest();
    EXPECT_EQ(client.Command("APOP demo 00000000000000000000000000000000"), "-ERR permission denied");
    EXPECT_EQ(client.Command("APOP nobody " + digest), "-ERR not supportet");
    EXPECT_EQ(client.Command("APOP demo " + digest), "+OK User logged in");
    // Frees the mailbox, which the CRAM-MD5 login below has to lock.
    EXPECT_EQ(client.Command("QUIT"), "+OK Ixta-Server POP3 signing off");

    // The next connection's timestamp differs, so the captured answer fails.
    Client replay(*server);
    EXPECT_NE(TimestampOf(replay.Line()), timestamp);
    EXPECT_EQ(replay.Command("APOP demo " + digest), "-ERR permission denied");

    Client cram(*server);
    const std::string challenge = TimestampOf(cram.Line());
    const std::string offered = cram.Command("AUTH cram-md5");
    ASSERT_EQ(offered.substr(0, 2), "+ ");
    std::string decoded = offered.substr(2);
    // The challenge is decoded in place, and the returned length cuts off what is left of the
    // longer Base64 text.
    decoded.resize(CScannEmail().DecodeBase64(decoded.data(), static_cast<uint32_t>(decoded.size())));
    EXPECT_EQ(std::string(decoded.c_str()), challenge);
    // Room for 32 hex digits and the terminating NUL. The answer is the user name, a blank and the
    // HMAC-MD5 of the challenge keyed with the password: 5 + 32 = 37 bytes, or 52 characters in
    // Base64.
    char hmac[33];
    HmacMd5("secret", challenge.c_str(), hmac, sizeof hmac);
    const std::string answer = "demo " + std::string(hmac);
    char encoded[256];
    CScannEmail().EncodeBase64(answer.c_str(), encoded, sizeof encoded);
    EXPECT_EQ(cram.Command(encoded), "+OK maildrop locked and ready.");
    EXPECT_EQ(cram.Command("STAT"), "+OK 0 0");
}

TEST_F(PopSessionTest, AFailedCramMd5ExchangeEndsTheSession) {
    Client client(*server);
    client.Line();
    client.Command("AUTH CRAM-MD5");
    // Unlike a refused APOP, which may be tried again, a failed exchange is followed by the
    // sign-off and the end of the session.
    EXPECT_EQ(client.Command("bm90IGEgZGlnZXN0"), "-ERR authentication exchange failed.");
    EXPECT_EQ(client.Line(), "+OK Ixta-Server POP3 signing off");
    EXPECT_TRUE(client.Ended());
}

TEST_F(PopSessionTest, StlsIsRefusedWithoutTls) {
    Client client(*server);
    client.Line();
    EXPECT_EQ(client.Command("STLS"), "-ERR TLS not available");
    EXPECT_EQ(client.Command("CAPA"), "+OK Capability list follows");
    // The list leaves STLS out, in keeping with the refusal above.
    EXPECT_EQ(client.Multi(),
              "TOP\nUSER\nSASL CRAM-MD5\nRESP-CODES\nEXPIRE NEVER\nUIDL\nIMPLEMENTATION Ixta-Server-2\n");
}

TEST_F(PopSessionTest, ALoginWaitsForTheFetchItAsksFor) {
    WriteIni("FetchOnUserRequest=1\r\n"
             "[MAILUSER]\r\nUser1=demo@ixta.test,demo,secret,,1,0,,0,0,0,0\r\n");
    CServer fake(1);
    CServer* previous = g_Server;
    g_Server = &fake;
    auto server2 = std::make_unique<CPopServer>(htonl(INADDR_LOOPBACK), 0);
    {
        Client client(*server2);
        client.Line();
        client.Command("USER demo");
        client.Send("PASS secret\r\n");
        // No reply comes while the login waits, so the session is stepped a fixed number of times
        // instead of reading a line.
        for (int i = 0; i < 50; ++i) client.Step();
        EXPECT_TRUE(fake.IsMailFetchPending());
        EXPECT_EQ(client.Session().state, PopSession::kAwaitFetch);
        // The fetch delivers a message, then ends.
        Deliver("Subject: fetched\r\n\r\nnew\r\n");
        // Clearing the request is what the waiting login takes for the end of the fetch. The
        // mailbox is opened only then, so STAT already counts the new message: 16 + 4 + 3 + 2 = 25
        // bytes.
        fake.ClearMailFetchRequest();
        EXPECT_EQ(client.Line(), "+OK maildrop locked and ready.");
        EXPECT_EQ(client.Command("STAT"), "+OK 1 25");
        EXPECT_EQ(client.Command("QUIT"), "+OK Ixta-Server POP3 signing off");
    }
    {
        // Within two minutes of that fetch, a login opens at once.
        Client client(*server2);
        client.Line();
        client.Command("USER demo");
        // The same service is used again, as it is the one that remembers the last fetch. The
        // reply is that of a login that did not wait.
        EXPECT_EQ(client.Command("PASS secret"), "+OK Passwort Ok");
        EXPECT_FALSE(fake.IsMailFetchPending());
    }
    {
        // A fetch that never ends holds a login only up to its bound.
        CPopServer fresh(htonl(INADDR_LOOPBACK), 0);
        // A new service knows of no earlier fetch, so this login asks for one again. The client
        // before it left without QUIT; its destructor at the end of the block freed the mailbox.
        Client client(fresh);
        client.Line();
        client.Command("USER demo");
        client.Send("PASS secret\r\n");
        for (int i = 0; i < 50; ++i) client.Step();
        ASSERT_EQ(client.Session().state, PopSession::kAwaitFetch);
        // Restarting the timer with 0 lets the waiting time run out at once. The request is still
        // pending afterwards, which shows that the time limit opened the mailbox and not the end
        // of a fetch.
        client.Connection().timer.Start(0);
        EXPECT_EQ(client.Line(), "+OK maildrop locked and ready.");
        EXPECT_TRUE(fake.IsMailFetchPending());
    }
    g_Server = previous;
}

} // namespace
