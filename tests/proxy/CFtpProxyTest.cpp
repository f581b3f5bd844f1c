#include "proxy/CFtpProxy.h"

#include "foundation/CStdSocket.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The fetcher driven as the proxy drives it, with the test as the FTP
// server: replies go in, command lines come out; data connections are real
// sockets on loopback.
class Dialogue {
public:
    Dialogue(const std::string& path, const std::string& userInfo, bool passive)
        : ftp(path, "192.0.2.10", 21, userInfo, passive) {
        ftp.SetServerAddress("127.0.0.1");
    }

    // Feeds a reply; answers the command line the fetcher sends next ("" for none).
    std::string Reply(const std::string& text) {
        ftp.AddControlData(text.data(), text.size());
        return Step();
    }
    std::string Step() {
        std::string command;
        result = ftp.Step(command, "127.0.0.1", timer);
        return command;
    }
    // Takes what the fetcher has for the browser now.
    void Drain() {
        char buffer[65536];
        for (int32_t count; (count = ftp.ReadOutput(buffer, sizeof buffer)) > 0;) output.append(buffer, count);
    }
    // Steps and drains until the fetcher asks for a command (or gives up).
    std::string StepUntilCommand() {
        std::string command;
        Eventually([&] {
            command = Step();
            Drain();
            return !command.empty() || result == 0;
        });
        return command;
    }

    CFtpProxy ftp;
    CTimer timer{60};
    int result = 0;
    std::string output;
};

// A listening socket on loopback standing for the server's data port.
struct DataPort {
    DataPort() {
        listener.Create("127.0.0.1", 0, CStdSocket::kStream);
        listener.Listen();
        std::string address;
        listener.GetLocalAddress(address, port);
    }
    std::string PassiveReply(const std::string& namedHost) const {
        return "227 Entering Passive Mode (" + namedHost + "," + std::to_string(port >> 8) + "," +
               std::to_string(port & 0xFF) + ")\r\n";
    }
    CStdSocket listener;
    uint16_t port = 0;
};

std::string Payload(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

uint16_t PortOfCommand(const std::string& command) {
    std::vector<int> numbers;
    size_t at = command.find(' ');
    while (at != std::string::npos) {
        numbers.push_back(std::stoi(command.substr(at + 1)));
        at = command.find(',', at + 1);
    }
    return static_cast<uint16_t>(numbers.at(4) * 256 + numbers.at(5));
}

TEST(CFtpProxy, PassiveFileGoesToTheControlPeerAndArrivesWhole) {
    CStdSocket::Startup();
    Dialogue d("/pub/file.zip", "", true);
    EXPECT_EQ(d.Reply("220 Welcome\r\n"), "USER anonymous\r\n");
    EXPECT_EQ(d.Reply("331 Password\r\n"), std::string("PASS ") + CFtpProxy::kAnonymousPassword + "\r\n");
    EXPECT_EQ(d.Reply("230 Logged in\r\n"), "CWD pub\r\n");
    EXPECT_EQ(d.Reply("250 ok\r\n"), "CWD file.zip\r\n");
    EXPECT_EQ(d.Reply("550 Not a directory\r\n"), "TYPE I\r\n");
    EXPECT_EQ(d.Reply("200 Binary\r\n"), "PASV\r\n");
    DataPort data;
    // The reply names another host; the data connection still goes to the
    // server the control connection leads to.
    EXPECT_EQ(d.Reply(data.PassiveReply("10,9,9,9")), "RETR file.zip\r\n");
    ASSERT_TRUE(Eventually([&] { return data.listener.ReadSelect(0); }));
    CStdSocket server;
    data.listener.Accept(server);
    EXPECT_EQ(d.Reply("150 Opening\r\n"), "");
    // More than the socket buffers hold: the server sends while the fetcher reads.
    const std::string payload = Payload(3000000);
    std::thread sender([&] {
        server.Send(payload.data(), static_cast<int64_t>(payload.size()));
        server.Close();
    });
    d.ftp.AddControlData("226 Transfer complete\r\n", 23);
    EXPECT_EQ(d.StepUntilCommand(), "QUIT\r\n");
    sender.join();
    EXPECT_EQ(d.Reply("221 Goodbye\r\n"), "");
    EXPECT_EQ(d.result, 0);
    EXPECT_FALSE(d.ftp.HasFailed());
    EXPECT_EQ(d.ftp.GetLastReply(), "226 Transfer complete\r");
    d.Drain();
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    ASSERT_EQ(d.output.substr(0, head.size()), head);
    EXPECT_TRUE(d.output.substr(head.size()) == payload) << "file bytes differ";
    CStdSocket::Cleanup();
}

TEST(CFtpProxy, ActiveListingTakesOnlyTheServersConnectionAndItsEarlyEndReply) {
    CStdSocket::Startup();
    Dialogue d("/", "anna:se%3Acret", false);
    EXPECT_EQ(d.Reply("220-Welcome\r\n220-to the\r\n"), "");
    EXPECT_EQ(d.Reply("server\r\n220 Ready\r\n"), "USER anna\r\n");
    EXPECT_EQ(d.Reply("331 Password\r\n"), "PASS se:cret\r\n");
    EXPECT_EQ(d.Reply("230 Logged in\r\n"), "TYPE A\r\n");
    const std::string port = d.Reply("200 ok\r\n");
    ASSERT_EQ(port.rfind("PORT 127,0,0,1,", 0), 0u) << port;
    EXPECT_EQ(d.Reply("200 PORT ok\r\n"), "LIST\r\n");

    // A stranger reaches the listening port first; it gets nothing.
    CStdSocket stranger;
    stranger.Create("127.0.0.2", 0, CStdSocket::kStream);
    stranger.Connect("127.0.0.1", PortOfCommand(port));
    ASSERT_TRUE(Eventually([&] { return stranger.IsConnected() == 1; }));
    EXPECT_EQ(d.Reply("150 Here it comes\r\n"), "");
    // The end reply comes before the server's connection is seen.
    EXPECT_EQ(d.Reply("226 Done\r\n"), "");
    char byte = 0;
    ASSERT_TRUE(Eventually([&] { return stranger.Read(&byte, 1) == 0; })) << "the stranger was not turned away";

    CStdSocket server;
    server.Create("127.0.0.1", 0, CStdSocket::kStream);
    server.Connect("127.0.0.1", PortOfCommand(port));
    ASSERT_TRUE(Eventually([&] { return server.IsConnected() == 1; }));
    const std::string listing = "drwxr-xr-x   2 anna staff 4096 Mar 15  2001 pub\r\n"
                                "-rw-r--r--   1 anna staff   42 Mar 15  2001 <b>x\r\n"
                                "+r,s7,\tlast.txt";
    server.Send(listing.data(), static_cast<int64_t>(listing.size()));
    server.Close();
    EXPECT_EQ(d.StepUntilCommand(), "QUIT\r\n");
    d.Drain();
    EXPECT_EQ(d.Reply("221 Bye\r\n"), "");
    EXPECT_EQ(d.result, 0);
    EXPECT_FALSE(d.ftp.HasFailed());
    d.Drain();
    const size_t bodyAt = d.output.find("\r\n\r\n") + 4;
    EXPECT_EQ(d.output.substr(0, bodyAt), "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                              std::to_string(d.output.size() - bodyAt) + "\r\n\r\n");
    EXPECT_NE(d.output.find("ftp://anna:se%3Acret@192.0.2.10/pub\">pub</a>"), std::string::npos);
    EXPECT_NE(d.output.find(">&lt;b&gt;x</a>"), std::string::npos);
    EXPECT_NE(d.output.find(">last.txt</a>"), std::string::npos);
    CStdSocket::Cleanup();
}

TEST(CFtpProxy, RefusedStepsFailWithTheServersReply) {
    struct Case {
        const char* name;
        const char* path;
        const char* userInfo;
        std::vector<std::pair<std::string, std::string>> exchange; // reply, command it brings
        const char* lastReply;
    };
    const std::vector<Case> cases = {
        {"greeting refused", "/", "", {{"421 Too many\r\n", "QUIT\r\n"}}, "421 Too many\r"},
        {"a middle element refused",
         "/a/b/c",
         "",
         {{"220 hi\r\n", "USER anonymous\r\n"},
          {"230 in\r\n", "CWD a\r\n"},
          {"550 No such directory\r\n", "QUIT\r\n"}},
         "550 No such directory\r"},
        {"login refused",
         "/",
         "anna",
         {{"220 hi\r\n", "USER anna\r\n"}, {"331 pw\r\n", "PASS anna\r\n"}, {"530 Login incorrect\r\n", "QUIT\r\n"}},
         "530 Login incorrect\r"},
        {"200 to PASV", "/", "", {{"220 hi\r\n", "USER anonymous\r\n"}, {"230 in\r\n", "TYPE A\r\n"},
                                    {"200 ok\r\n", "PASV\r\n"}, {"200 odd\r\n", "QUIT\r\n"}}, "200 odd\r"},
        {"227 without an address", "/", "", {{"220 hi\r\n", "USER anonymous\r\n"}, {"230 in\r\n", "TYPE A\r\n"},
                                               {"200 ok\r\n", "PASV\r\n"}, {"227 nothing\r\n", "QUIT\r\n"}},
         "227 nothing\r"},
    };
    for (const Case& c : cases) {
        Dialogue d(c.path, c.userInfo, true);
        for (const auto& [reply, command] : c.exchange) EXPECT_EQ(d.Reply(reply), command) << c.name;
        EXPECT_TRUE(d.ftp.HasFailed()) << c.name;
        EXPECT_TRUE(d.ftp.IsQuitting()) << c.name;
        // The goodbye ends the conversation and leaves the error as the last reply.
        EXPECT_EQ(d.Reply("221 Bye\r\n"), "") << c.name;
        EXPECT_EQ(d.result, 0) << c.name;
        EXPECT_EQ(d.ftp.GetLastReply(), c.lastReply) << c.name;
    }
}

TEST(CFtpProxy, ActiveModeRefuses200ToListAndAnEndlessReplyFails) {
    CStdSocket::Startup();
    Dialogue active("/", "", false);
    active.Reply("220 hi\r\n");
    active.Reply("230 in\r\n");
    active.Reply("200 ok\r\n");
    EXPECT_EQ(active.Reply("200 PORT ok\r\n"), "LIST\r\n");
    EXPECT_EQ(active.Reply("200 Whatever\r\n"), "QUIT\r\n");
    EXPECT_TRUE(active.ftp.HasFailed());
    CStdSocket::Cleanup();

    Dialogue flooded("/", "", true);
    const std::string endless = "220-" + std::string(70 * 1024, 'x');
    EXPECT_EQ(flooded.Reply(endless), "QUIT\r\n");
    EXPECT_TRUE(flooded.ftp.HasFailed());
    EXPECT_EQ(flooded.ftp.GetLastReply().size(), 2048u);
}

TEST(CFtpProxy, PortAndPassiveTexts) {
    EXPECT_EQ(CFtpProxy::BuildPortCommand("10.0.0.2", 5001), "PORT 10,0,0,2,19,137");
    EXPECT_EQ(CFtpProxy::BuildPortCommand("127.0.0.1", 65535), "PORT 127,0,0,1,255,255");
    struct Case {
        const char* reply;
        bool parsed;
        const char* address;
        uint16_t port;
    };
    const Case cases[] = {
        {"227 Entering Passive Mode (192,168,1,5,19,137)", true, "192.168.1.5", 5001},
        {"227 =10,0,0,1,0,21", true, "10.0.0.1", 21},
        {"227 Entering Passive Mode (192,168,1,5,19)", false, "", 0},
        {"227 Entering Passive Mode (192,168,1,256,19,137)", false, "", 0},
        {"227 Entering Passive Mode (1,2,3,4,0,0)", false, "", 0},
        {"227 Entering Passive Mode (1,2,3,4,5,1000)", false, "", 0},
        {"227 none", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string address;
        uint16_t port = 0;
        EXPECT_EQ(CFtpProxy::ParsePassiveReply(c.reply, address, port), c.parsed) << c.reply;
        if (!c.parsed) continue;
        EXPECT_EQ(address, c.address) << c.reply;
        EXPECT_EQ(port, c.port) << c.reply;
    }
}

TEST(CFtpProxy, LineBreaksInPathOrLoginAreRefused) {
    struct Case {
        std::string path;
        std::string userInfo;
        bool safe;
    };
    const Case cases[] = {
        {"/pub/file name.txt", "anna:p%40ss", true},
        {"/pub/x\r\nDELE y", "", false},
        {"/pub/x\ny", "", false},
        {std::string("/pub/x\0y", 8), "", false},
        {"/pub", "anna%0D%0ADELE%20x", false},
        {"/pub", "anna:pw%0Ax", false},
        {"/pub", "anna:pw%00", false},
    };
    for (const Case& c : cases) EXPECT_EQ(CFtpProxy::IsSafeRequest(c.path, c.userInfo), c.safe) << c.userInfo;
}

} // namespace
