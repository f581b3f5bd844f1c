// The command URLs against a rights table and a scripted dial-up line; the web
// server's dial-up clients and activity marks, and its forward targets behind
// the line or behind TLS.
#include "http/CHttpServer.h"
#include "foundation/SslBinding.h"
#include "http/HttpTestSupport.h"
#include "server/DialUpFixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// The smallest service that can be built from CHttpBaseFunktion. The tests call its methods
// directly, so HandleConnection has nothing to do, and the using lines make the named members
// reachable from outside the class.
class WebService : public CHttpBaseFunktion {
public:
    int HandleConnection(CConnection*) override { return 0; }
    using CHttpBaseFunktion::SendToClient;
    using CServerFunktion::m_Rights;
};

// An account entry of [USERRIGHTSENTRYS] for every service, at any time.
std::string Account(const std::string& user, const std::string& password) {
    // User and password go in as they stand; a comma in either would shift all fields behind it.
    return "0," + user + "," + password + ",1,1,1,1,1,0,1,0,00:00,00:00,0,00:00,00:00,0,0,0,0";
}

// Two accounts, so that one client can log out while another is still logged in.
const std::string kRights = "[USERRIGHTS]\r\nActivateUserRights=1\r\n[USERRIGHTSENTRYS]\r\nUser1=" +
                            Account("guest", "pw") + "\r\nUser2=" + Account("other", "pw2") + "\r\n";
// RasTimeOut=5 is the value from which the idle countdown starts in the tests below, and
// "Provider" is the name under which the script and the recorded calls know the line.
const std::string kPhoneBook = "[RASPARAMETER]\r\nUseRas=1\r\nRasNrOfRetryes=1\r\nRasTimeOut=5\r\n"
                               "RasConn1=Provider,user,secret,,,1,1,1,1,1,1,1,00:00,23:59,,#1\r\n";

// Which command URLs act (and so, on the configuration port, must come from
// its own pages): all but the login form's page, which a login without its
// fields shows.
TEST(CommandUrlKinds, EachCommandButTheBareLoginPageActs) {
    // The same login path appears with and without a query, because only the query makes it act.
    // The last row shows that a query alone does not turn an ordinary page into a command.
    const struct {
        const char* path;
        const char* query;
        bool acts;
    } cases[] = {
        {"/ixta_dail", "", true},        {"/IXTA_LOGOUT", "", true},
        {"/ixta_mail", "", true},        {"/ixta_news", "", true},
        {"/ixta_login", "to=/&user=guest&password=pw", true},
        {"/ixta_login", "", false},      {"/ixta_other", "", false},
        {"/index.htm", "Restart=True", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CHttpBaseFunktion::IsActingCommand(c.path, c.query), c.acts) << c.path << "?" << c.query;
}

// Adds a web service to the scripted line of DialUpFixture. The service is created after the base
// has been set up and destroyed before the base is torn down, so it never outlives the setting it
// works in.
class CommandUrlTest : public DialUpFixture {
protected:
    void SetUp() override {
        DialUpFixture::SetUp();
        web = std::make_unique<WebService>();
    }
    void TearDown() override {
        web.reset();
        DialUpFixture::TearDown();
    }

    // Runs one command URL as if it came from the given client address and returns the page the
    // command chose. "unchanged" comes back when the page was left alone, which tells "no command"
    // from any message page. The other two results stay in handled and target.
    std::string Page(const std::string& path, const std::string& query = "", const std::string& client = "10.1.1.1") {
        CConnection connection(web.get());
        connection.peerAddress = client;
        std::string page = "unchanged";
        handled = web->HandleCommandUrl(path, query, page, &connection, &target);
        return page;
    }
    size_t LoggedIn() { return web->m_Rights.GetLoggedInCount(); }

    std::unique_ptr<WebService> web;
    // Starts with a value no test expects, so a login that clears the target can be told from one
    // that does not touch it.
    std::string target = "old";
    bool handled = false;
};

// The web server's own use of the line, in the same setting.
class WebServerDialUpTest : public CommandUrlTest {};

} // namespace

TEST_F(CommandUrlTest, OnlyWholeCommandPathsAreCommands) {
    EXPECT_EQ(Page("/IXTA_MAIL"), "Messages\\MailPickup.htm");
    EXPECT_TRUE(handled);
    // One command asks for both directions, fetching and sending.
    EXPECT_TRUE(server->IsMailFetchPending());
    EXPECT_TRUE(server->IsMailSendPending());
    // A trailing slash or an extra letter makes it another path, so neither the page nor the
    // return value may change.
    EXPECT_EQ(Page("/ixta_mail/"), "unchanged");
    EXPECT_FALSE(handled);
    EXPECT_EQ(Page("/ixta_mailx"), "unchanged");
    EXPECT_EQ(Page("/ixta_news"), "Messages\\NewsPickup.htm");
    EXPECT_TRUE(server->IsNewsFetchPending());
}

TEST_F(CommandUrlTest, LoginAndLogoutNeedUserRights) {
    // The account exists, but the entry that activates user rights is missing, and so even the
    // right password logs nobody in.
    WriteIni("[USERRIGHTSENTRYS]\r\nUser1=" + Account("guest", "pw") + "\r\n");
    EXPECT_EQ(Page("/ixta_login", "to=/&user=guest&password=pw"), "Messages\\OnlyWithUser.htm");
    // The refused login has overwritten the "old" target, so no redirect is left over.
    EXPECT_EQ(target, "");
    EXPECT_EQ(Page("/ixta_logout"), "Messages\\OnlyWithUser.htm");
    EXPECT_EQ(LoggedIn(), 0u);
}

TEST_F(CommandUrlTest, LoginThroughTheRightsTable) {
    WriteIni(kRights);
    // Without a query the login shows its form instead of refusing.
    EXPECT_EQ(Page("/ixta_login"), "Messages\\logon.htm");
    // Fewer than two '&' never reach the rights.
    EXPECT_EQ(Page("/ixta_login", "u=x&user=guest"), "Messages\\NotAllowed.htm");
    EXPECT_EQ(Page("/ixta_login", "to=/next&user=guest&password=wrong"), "Messages\\NotAllowed.htm");
    EXPECT_EQ(target, "");
    // User names are case-sensitive: "GUEST" is not "guest".
    EXPECT_EQ(Page("/ixta_login", "to=/next&user=GUEST&password=pw"), "Messages\\NotAllowed.htm");
    EXPECT_EQ(LoggedIn(), 0u);

    // The password ends at the next '&', so a further field behind it does no harm.
    EXPECT_EQ(Page("/ixta_login", "to=/next&user=guest&password=pw&more=1"), "Messages\\UserLogedOn.htm");
    EXPECT_TRUE(handled);
    EXPECT_EQ(target, "/next");
    EXPECT_EQ(LoggedIn(), 1u);
    // The logged-in address may now use the gateway services.
    CConnection from(web.get());
    from.peerAddress = "10.1.1.1";
    // The login belongs to the client address, not to the connection: this one is new and has only
    // the address in common with the login.
    EXPECT_TRUE(web->CheckRights(&from, 3));
    from.peerAddress = "10.1.1.2";
    // The same object with another address is refused, so the address alone decides.
    EXPECT_FALSE(web->CheckRights(&from, 3));

    // Values are taken as they stand: an encoded password is another password.
    EXPECT_EQ(Page("/ixta_login", "to=/&user=other&password=pw%32", "10.1.1.2"), "Messages\\NotAllowed.htm");
    // "%32" stands for the character "2", so a decoded "pw%32" would have been the right password;
    // the refusal above shows that nothing is decoded. The plain form then works from the same
    // address.
    EXPECT_EQ(Page("/ixta_login", "to=/&user=other&password=pw2", "10.1.1.2"), "Messages\\UserLogedOn.htm");
    EXPECT_EQ(LoggedIn(), 2u);
}

TEST_F(CommandUrlTest, LogoutHangsUpOnlyWhenNobodyIsLeft) {
    WriteIni(kRights + kPhoneBook);
    // The line has to be up before anybody logs out, or the checks for staying online would mean
    // nothing.
    ASSERT_TRUE(service->DialOnDemand(0, 0, 0));
    ASSERT_EQ(Page("/ixta_login", "to=/&user=guest&password=pw", "10.1.1.1"), "Messages\\UserLogedOn.htm");
    ASSERT_EQ(Page("/ixta_login", "to=/&user=other&password=pw2", "10.1.1.2"), "Messages\\UserLogedOn.htm");

    // The other user is still logged in, so the page tells that the line was left up.
    EXPECT_EQ(Page("/ixta_logout", "", "10.1.1.1"), "Messages\\LogOffNoOff.htm");
    EXPECT_EQ(LoggedIn(), 1u);
    EXPECT_TRUE(service->IsOnline());
    // A client that is not logged in changes nothing while others are.
    EXPECT_EQ(Page("/ixta_logout", "", "10.9.9.9"), "Messages\\LogOffNoOff.htm");
    EXPECT_TRUE(service->IsOnline());

    EXPECT_EQ(Page("/ixta_logout", "", "10.1.1.2"), "Messages\\LogOffAndOff.htm");
    EXPECT_EQ(LoggedIn(), 0u);
    EXPECT_FALSE(service->IsOnline());
    // One hangup over the whole test: the two earlier logouts did not cause any.
    EXPECT_EQ(Count(Calls(), "hangup Provider"), 1);
}

TEST_F(CommandUrlTest, LogoutKeepsAFlatRateLineUp) {
    // The phone book text ends inside its [RASPARAMETER] section, so the key appended here still
    // belongs to that section.
    WriteIni(kRights + kPhoneBook + "RasFlatNoTimeout=1\r\n");
    ASSERT_TRUE(service->DialOnDemand(0, 0, 0));
    ASSERT_EQ(Page("/ixta_login", "to=/&user=guest&password=pw"), "Messages\\UserLogedOn.htm");
    // Nobody is logged in any more, yet the flat rate setting keeps the line from being hung up.
    EXPECT_EQ(Page("/ixta_logout"), "Messages\\LogOffNoOff.htm");
    EXPECT_EQ(LoggedIn(), 0u);
    EXPECT_TRUE(service->IsOnline());
}

TEST_F(CommandUrlTest, GoOnlineDialsOnDemand) {
    // Without a dial-up line the network is simply there.
    EXPECT_EQ(Page("/ixta_dail"), "Messages\\Online.htm");
    // No call at all was recorded: without a phone book nothing is even tried.
    EXPECT_EQ(Calls(), "");

    WriteIni(kPhoneBook);
    // The script holds one line and so covers one dial: the first attempt fails, the second goes
    // through.
    Script("Provider.dial", "fail 715\n");
    EXPECT_EQ(Page("/ixta_dail"), "Messages\\NoOnline.htm");
    EXPECT_FALSE(service->IsOnline());

    EXPECT_EQ(Page("/ixta_dail"), "Messages\\Online.htm");
    EXPECT_TRUE(service->IsOnline());
    // The countdown is updated with some delay, so the tests wait for a value instead of reading
    // it once.
    ASSERT_TRUE(WaitFor([&] { return CRasConnection::GetIdleCountdown() == 5; }));
    // A line that is up is not dialled again; the call counts as traffic.
    clock += 3;
    // After 3 seconds, 5 has fallen to 2. Only this makes the return to 5 below a proof that the
    // command counted as traffic.
    ASSERT_TRUE(WaitFor([&] { return CRasConnection::GetIdleCountdown() == 2; }));
    EXPECT_EQ(Page("/ixta_dail"), "Messages\\Online.htm");
    EXPECT_TRUE(WaitFor([&] { return CRasConnection::GetIdleCountdown() == 5; }));
    // The failed and the successful attempt make two; the third request found the line up and did
    // not dial.
    EXPECT_EQ(Count(Calls(), "dial Provider"), 2);
}

TEST_F(WebServerDialUpTest, SendsToADialUpClientMarkTheLine) {
    WriteIni(kPhoneBook);
    ASSERT_TRUE(service->DialOnDemand(0, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return CRasConnection::GetIdleCountdown() == 5; }));

    // A new request state is not marked as dial-up, so the first sends below count as coming from
    // the local network.
    CConnection connection(web.get());
    LoopbackClient client(connection);
    connection.state = CreateHttpRequestState();
    clock += 3;
    ASSERT_TRUE(WaitFor([&] { return CRasConnection::GetIdleCountdown() == 2; }));
    // A client on the local network is no traffic on the line.
    web->SendToClient(&connection, "a", 1);
    web->SendMessagePage(&connection, 11, 404, nullptr, nullptr, false, nullptr, nullptr);
    // A reset would show up late, so the unchanged value is read only after a pause.
    g_RasConnection.Pause(20);
    EXPECT_EQ(CRasConnection::GetIdleCountdown(), 2);

    // The flag is set by hand here; the next test checks how a connection gets it. The same kind
    // of send now puts the countdown back to 5.
    connection.State<HttpRequestState>()->dialUp = 1;
    web->SendToClient(&connection, "b", 1);
    EXPECT_TRUE(WaitFor([&] { return CRasConnection::GetIdleCountdown() == 5; }));
}

// A client that reaches the line's own address is marked as a dial-up client.
TEST_F(WebServerDialUpTest, ConnectionsOnTheLineAddressAreDialUpClients) {
    WriteIni(kPhoneBook);
    // The first address in the script is the one the line reports as its own, as the check two
    // lines below confirms.
    Script("Provider.dial", "ok 127.0.0.3 127.0.0.4\n");
    ASSERT_TRUE(service->DialOnDemand(0, 0, 0));
    ASSERT_EQ(service->GetDialUpAddress(), "127.0.0.3");

    // The first address is that of the line, the second is just another loopback address; only
    // connections to the first may be marked.
    for (const char* address : {"127.0.0.3", "127.0.0.5"}) {
        CHttpServer web(inet_addr(address), 0);
        uint16_t port = 0;
        std::string ignored;
        // The server was bound to port 0, so the port it really got has to be asked for.
        web.GetSocket()->GetLocalAddress(ignored, port);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr(address);
        // The kernel completes the connection from the listen queue, so this blocking call returns
        // before the server has accepted anything.
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // Waits until the connection is pending, so that CreateConnection has one to take.
        web.GetSocket()->ReadSelect(2000000);
        std::unique_ptr<CConnection> connection(web.CreateConnection());
        // The flag must be set on the first pass and clear on the second, and the comparison
        // covers both.
        EXPECT_EQ(connection->State<HttpRequestState>()->dialUp, std::string(address) == "127.0.0.3") << address;
        close(fd);
    }
}

namespace {

// A loopback socket that accepts connections nobody answers; -1 on failure.
int ListenOnLoopback(uint16_t& port) {
    // The caller owns the returned descriptor and has to close it. On failure the port is left as
    // it was.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = inet_addr("127.0.0.1");
    socklen_t size = sizeof at;
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    // The address was zeroed before the bind, so port 0 was asked for; this reads back the one the
    // system chose, which is in network byte order.
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    port = ntohs(at.sin_port);
    return fd;
}

// Steps a request through a web server until it answers 0 or `done` says so.
template <class Done>
void Step(CHttpServer& web, CConnection& connection, Done done) {
    // The condition is asked before each step, so no further step follows once it holds. The pause
    // of one millisecond leaves time for work that is waiting on sockets, and 2000 steps bound the
    // wait to a few seconds.
    for (int step = 0; step < 2000 && !done() && web.HandleConnection(&connection) == 1; ++step)
        usleep(1000);
}

} // namespace

TEST_F(WebServerDialUpTest, OnlyAForwardTargetOutsideTheLocalNetworksDials) {
    // A target on loopback that accepts but never answers.
    uint16_t port = 0;
    const int target = ListenOnLoopback(port);
    ASSERT_GE(target, 0);
    // The far target has an address from a range reserved for documentation, so no real host is
    // involved; the near one is the listener opened above.
    WriteIni(kPhoneBook + "[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\n[HTTPHOST]\r\n"
             "far.example=http://192.0.2.10:81,1\r\nnear.example=http://127.0.0.1:" +
             std::to_string(port) + ",1\r\n");
    // With the dial failing, the far request is answered at once and no connection to the far
    // address is attempted.
    Script("Provider.dial", "fail 715\n");
    CHttpServer web(inet_addr("127.0.0.1"), 0);

    // Sends one request for the given host and steps it until done says so or the server is
    // through. The server's end is closed before ReadAll, so that the client sees the end of the
    // stream even when the target never answered.
    auto request = [&](const char* host, auto done) {
        CConnection connection(&web);
        connection.state = CreateHttpRequestState();
        LoopbackClient client(connection);
        client.Send(std::string("GET / HTTP/1.0\r\nHost: ") + host + "\r\n\r\n");
        Step(web, connection, done);
        connection.clientSocket.Close();
        return client.ReadAll();
    };
    const std::string refused = request("far.example", [] { return false; });
    EXPECT_EQ(refused.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << refused;
    // "Service Unavailable" has 19 characters: the answer ends with that text and nothing behind
    // it.
    EXPECT_EQ(refused.substr(refused.size() - 19), "Service Unavailable");
    EXPECT_EQ(Count(Calls(), "dial Provider"), 1);

    // A listening socket becomes readable when a connection waits to be accepted, which shows that
    // the server reached the target without the target having to answer.
    pollfd pending{target, POLLIN, 0};
    request("near.example", [&] { return poll(&pending, 1, 0) > 0; });
    EXPECT_GT(poll(&pending, 1, 0), 0);
    // The count is still the 1 from the far request, so the near one was connected without
    // dialling.
    EXPECT_EQ(Count(Calls(), "dial Provider"), 1);
    close(target);
}

// With TLS off for the process, an https:// target is never sent the request in the clear.
TEST_F(WebServerDialUpTest, AnHttpsTargetWithoutTlsIsUnavailable) {
    uint16_t port = 0;
    const int target = ListenOnLoopback(port);
    ASSERT_GE(target, 0);
    WriteIni("[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\n[HTTPHOST]\r\ntls.example=https://127.0.0.1:" +
             std::to_string(port) + ",1\r\n");
    CHttpServer web(inet_addr("127.0.0.1"), 0);
    // exchange returns the old value while it turns TLS off, so the flag of the whole process can
    // be put back after the steps.
    const bool wasAvailable = g_SslAvailable.exchange(false);
    CConnection connection(&web);
    connection.state = CreateHttpRequestState();
    LoopbackClient client(connection);
    // The request carries credentials, the part that matters most if it were sent in the clear.
    client.Send("GET / HTTP/1.1\r\nHost: tls.example\r\nAuthorization: Basic c2VjcmV0\r\n\r\n");
    Step(web, connection, [] { return false; });
    // Restored before the checks, so that a failing one cannot leave TLS off for later tests.
    g_SslAvailable = wasAvailable;
    connection.clientSocket.Close();
    const std::string answer = client.ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
    pollfd pending{target, POLLIN, 0};
    // No connection is waiting at the target: the request was refused before the server even
    // connected, so none of it went out.
    EXPECT_EQ(poll(&pending, 1, 0), 0);
    close(target);
}
