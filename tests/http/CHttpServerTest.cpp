/*
 * Drives real CHttpServer objects on loopback addresses and checks what they log, which process
 * globals they claim and how they answer requests. A request test writes its ini file and web
 * folder first, then builds the server, ties a CConnection with a fresh request state to a
 * LoopbackClient, and calls HandleConnection until it stops returning 1. After that the answer is
 * read and CleanUpConnectionParam ends the connection. The server pointers, port numbers, log file
 * and time source are shared by the process, so tests put back or flush what they touch.
 */
#include "http/CHttpSServer.h"
#include "http/CHttpServer.h"
#include "http/HttpTestSupport.h"
#include "server/ServerClock.h"
#include "support/NoDescriptorFree.h"
#include "support/ScopedTimeZone.h"
#include "support/ShiftedClocks.h"
#include "support/SocketTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

// 1994-11-06 08:49:37 UTC
constexpr int64_t kTime = 784111777;

// Formats one log line from raw request text, with clock and time zone pinned so that callers can
// compare against a literal timestamp. The connection has no server; the client address comes from
// peerAddress alone.
std::string Line(const std::string& request, const std::string& user = "", int32_t status = 200,
                 int64_t bytes = 0) {
    CConnection connection(nullptr);
    connection.peerAddress = "10.0.0.1";
    CHttpHeader header;
    header.Parse(request.data(), request.size());
    const ScopedTimeZone utc("UTC0");
    SetServerTimeSource([] { return kTime; });
    std::string line = CHttpServer::AccessLogLine(&connection, header, user, status, bytes);
    // The time source is shared by the process: without this reset every later test would see the
    // fixed time.
    SetServerTimeSource(nullptr);
    return line;
}

} // namespace

TEST(CHttpServerLog, AccessLogLineFormat) {
    // The query string is not logged: "/a/b.htm?q=1" appears as "/a/b.htm".
    EXPECT_EQ(Line("GET /a/b.htm?q=1 HTTP/1.1\r\nReferer: http://r/\r\nUser-Agent: UA 1\r\n\r\n", "joe", 200, 1234),
              "10.0.0.1 - joe [06/Nov/1994:08:49:37 +0000] \"GET /a/b.htm HTTP/1.1\" 200 1234 \"http://r/\" \"UA 1\"");
    // A request line without a version, an empty user and absent Referer and User-Agent fields
    // each leave a "-", so the number of fields stays the same.
    EXPECT_EQ(Line("GET /x\r\n\r\n", "", 404, 0),
              "10.0.0.1 - - [06/Nov/1994:08:49:37 +0000] \"GET /x -\" 404 0 \"-\" \"-\"");
    // Client text never breaks the line, and long texts are cut.
    const std::string line = Line("GET /x HTTP/1.0\r\nUser-Agent: a\rb\r\n\r\n", "u\r\nv" + std::string(100, 'w'));
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    // CR and LF each turn into one blank, and the user is cut to 30 characters: "u  v" makes 4, so
    // 26 of the 100 w's remain. The " [" behind them proves the cut.
    EXPECT_NE(line.find(" - u  v" + std::string(26, 'w') + " ["), std::string::npos);
    EXPECT_NE(line.find("\"a b\""), std::string::npos);
}

class CHttpServerTest : public ServerFixture {};

TEST_F(CHttpServerTest, RegistersByPortAndClearsWhenTheLastServerGoes) {
    // A second loopback address keeps clear of daemons that other tests run on 127.0.0.1.
    const std::vector<uint16_t> ports = FreePorts("127.0.0.2", 3);
    const uint16_t http = ports[0], https = ports[1], configPort = ports[2];
    // The ports must be in the ini file before the servers are built, as each server's role
    // follows from comparing its own port with these entries.
    WriteIni("[PORTNUMBERS]\r\nHttpPort=" + std::to_string(http) + "\r\nHttpsPort=" + std::to_string(https) +
             "\r\nConfigPort=" + std::to_string(configPort) + "\r\n[HTTPSERVER]\r\nOrgStatusCodes=1\r\n");
    const uint32_t loopback = inet_addr("127.0.0.2");
    {
        // The configuration server is built first, yet g_HttpServer must end up as the second
        // object: the port decides the role, not the order of construction.
        CHttpServer config(loopback, configPort);
        CHttpServer web(loopback, http);
        CHttpSServer secure(loopback, https);
        EXPECT_EQ(g_HttpServer, &web);
        EXPECT_EQ(g_ConfigServer, &config);
        EXPECT_EQ(g_HttpPort, http);
        EXPECT_EQ(g_HttpsPort, https);
        EXPECT_EQ(g_ConfigPort, configPort);
        EXPECT_TRUE(web.GetOrgStatusCodes());
        // A new request state takes its host port from the registered web server and starts out
        // with status 200.
        EXPECT_EQ(CreateHttpRequestState()->hostPort, http);
        EXPECT_EQ(CreateHttpRequestState()->status, 200);
    }
    // Leaving the block has destroyed all three servers, so pointers and ports must be back at
    // null and 0.
    EXPECT_EQ(g_HttpServer, nullptr);
    EXPECT_EQ(g_ConfigServer, nullptr);
    EXPECT_EQ(g_HttpPort, 0);
    EXPECT_EQ(g_HttpsPort, 0);
    EXPECT_EQ(g_ConfigPort, 0);
}

TEST_F(CHttpServerTest, WithoutConfigPortTheDefaultPortIsTheConfigurationServer) {
    // The default port is a fixed number: a daemon or another run of the
    // tests on this machine may hold it.
    try {
        // The probe lives only inside the try block, so it is gone again before the server below
        // binds the same port.
        CStdSocket probe;
        probe.Create("127.0.0.2", 2506, CStdSocket::kStream);
    } catch (const CSocketError&) {
        GTEST_SKIP() << "port 2506, the default configuration port, is in use";
    }
    WriteIni("[PORTNUMBERS]\r\nHttpPort=" + std::to_string(FreePort("127.0.0.2")) + "\r\n");
    CHttpServer config(inet_addr("127.0.0.2"), 2506);
    EXPECT_EQ(g_ConfigServer, &config);
    EXPECT_EQ(g_ConfigPort, 2506);
}

TEST_F(CHttpServerTest, ConnectionWithoutRequestWritesNoLogLineButOneRequestDoes) {
    WriteIni("[HTTPSERVER]\r\nHttpBaseDir=www\r\n[MIMETYPE]\r\ntxt=text/plain\r\n");
    std::filesystem::create_directory(dir.File("www"));
    dir.Write("www/a.txt", "hello");
    // Port 0 lets the system pick a free port; the test needs no number, because the client is
    // tied to the connection object.
    CHttpServer server(inet_addr("127.0.0.1"), 0);
    {
        // This connection has a request state but never receives a byte; cleaning it up must leave
        // no trace in the log.
        CConnection silent(&server);
        silent.state = CreateHttpRequestState();
        server.CleanUpConnectionParam(&silent);
    }
    CConnection connection(&server);
    connection.state = CreateHttpRequestState();
    LoopbackClient client(connection);
    client.Send("GET /a.txt HTTP/1.0\r\nHost: h\r\n\r\n");
    // One call does one step of the work, and 1 asks for another. The bound of 1000 turns a
    // request that never ends into a failed check instead of a hang.
    for (int step = 0; step < 1000 && server.HandleConnection(&connection) == 1; ++step) {
    }
    const std::string answer = client.ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_NE(answer.find("Content-Type: text/plain\r\n"), std::string::npos);
    // The last 9 characters are the 4 of the blank line and the 5 of "hello": the body starts
    // right after the head and nothing follows it.
    EXPECT_EQ(answer.substr(answer.size() - 9), "\r\n\r\nhello");
    server.CleanUpConnectionParam(&connection);
    // The log is read back from disk below, so it has to be written out first.
    g_LogFile.FlushAndStop();
    const std::string log = dir.Read("Logfiles/Http.log");
    // Two connections were cleaned up, but only the one with a request may count.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // The 5 is the length of the body alone, without the head.
    EXPECT_NE(log.find("\"GET /a.txt HTTP/1.0\" 200 5 \"-\" \"-\"\r\n"), std::string::npos) << log;
}

// Out of descriptors, a page that is there must not be called missing, nor
// may a protected folder open because its access file could not be read or
// its folder not be listed (the file "q/.HTACCESS" is found by a listing):
// the client is told to come again. With descriptors free again the same
// requests get their usual answers: a listing that failed is not remembered.
TEST_F(CHttpServerTest, OutOfDescriptorsRequestsAreAnswered503InsteadOfNotFound) {
    WriteIni("[HTTPSERVER]\r\nHttpBaseDir=www\r\n[MIMETYPE]\r\ntxt=text/plain\r\n");
    std::filesystem::create_directories(dir.File("www/p"));
    std::filesystem::create_directories(dir.File("www/q"));
    dir.Write("www/a.txt", "hello");
    dir.Write("www/p/.htaccess", "require valid-user\r\n");
    dir.Write("www/p/page.txt", "private");
    dir.Write("www/q/.HTACCESS", "require valid-user\r\n");
    dir.Write("www/q/page.txt", "private");
    // Listings' answers are kept only for folders left alone for two seconds.
    const ShiftedClocks later(std::chrono::seconds(3));
    CHttpServer server(inet_addr("127.0.0.1"), 0);
    // Sends one request on a new connection and returns its status line. All calls share one
    // server, so anything it keeps from a failed request would show in the next one.
    const auto status = [&](const std::string& path, bool descriptorsFree) {
        CConnection connection(&server);
        connection.state = CreateHttpRequestState();
        LoopbackClient client(connection);
        client.Send("GET " + path + " HTTP/1.0\r\nHost: h\r\n\r\n");
        {
            // The guard exists only around the HandleConnection steps. Client and server sockets
            // are opened before it and the answer is read after it, so only what the server opens
            // while handling the request fails.
            std::optional<NoDescriptorFree> out;
            if (!descriptorsFree) out.emplace();
            for (int step = 0; step < 1000 && server.HandleConnection(&connection) == 1; ++step) {
            }
        }
        const std::string answer = client.ReadAll();
        server.CleanUpConnectionParam(&connection);
        return answer.substr(0, answer.find("\r\n"));
    };
    // "out" is the status line expected without descriptors, "free" the one with them. Even
    // "/missing.txt" gets a 503 at first, because its absence cannot be established then.
    const struct {
        const char* path;
        const char* out;
        const char* free;
    } cases[] = {
        {"/a.txt", "HTTP/1.0 503 Service Unavailable", "HTTP/1.0 200 OK"},
        {"/p/page.txt", "HTTP/1.0 503 Service Unavailable", "HTTP/1.0 401 Unauthorized"},
        {"/q/page.txt", "HTTP/1.0 503 Service Unavailable", "HTTP/1.0 401 Unauthorized"},
        {"/missing.txt", "HTTP/1.0 503 Service Unavailable", "HTTP/1.0 404 Not Found"},
    };
    for (const auto& c : cases) {
        // The failing round must come first: in the other order a wrongly remembered failure could
        // not show.
        EXPECT_EQ(status(c.path, false), c.out) << c.path;
        EXPECT_EQ(status(c.path, true), c.free) << c.path;
    }
}
