/*
 * Checks which idle connections to origins a pool keeps, hands out again or closes, and which
 * exchanges leave a connection fit to be kept. The fixture opens real loopback sockets: the pool
 * is given the near ends while `origins` holds the far ends, so a test can send stray bytes,
 * close, or watch the pool close. Time outs are reached by moving shifted clocks instead of
 * waiting. The tests at the end need no sockets and put header texts and method names straight to
 * static functions.
 */
#include "http/CHttpHeader.h"
#include "proxy/OriginConnectionPool.h"
#include "support/Eventually.h"
#include "support/ShiftedClocks.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Key = OriginConnectionPool::Key;
using Kind = HttpBodyFraming::Kind;

// Connections from the pool's side to an origin listening on loopback; the
// test holds the origin's ends.
class OriginConnections : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port. It has to be read back once the listener is
        // bound, because both `key` and Connect need the real number.
        listener.Create("127.0.0.1", 0, CStdSocket::kStream);
        listener.Listen();
        std::string address;
        listener.GetLocalAddress(address, port);
        key = {"127.0.0.1", port, "", "192.168.1.20", ""};
    }

    // A connection to the origin; its origin end goes to `origins`.
    std::unique_ptr<CStdSocket> Connect() {
        auto socket = std::make_unique<CStdSocket>();
        socket->CreateOutgoing("0.0.0.0");
        const int state = socket->Connect("127.0.0.1", port);
        auto origin = std::make_unique<CStdSocket>();
        EXPECT_TRUE(Eventually([&] { return listener.ReadSelect(1000); }));
        listener.Accept(*origin);
        // With 0 the connect was still under way when it returned, so the socket is handed on only
        // once it reports itself connected.
        if (state == 0) {
            EXPECT_TRUE(Eventually([&] { return socket->IsConnected() == 1; }));
        }
        // Kept in the order of the calls, so origins[1] is the far end of the second Connect; the
        // tests pick ends by that number.
        origins.push_back(std::move(origin));
        return socket;
    }

    // Waits until something (a byte or the close) has arrived for `socket`.
    static bool Arrives(const CStdSocket& socket) {
        // Reads nothing, so a stray byte is still there for the pool to find. Poll reports a
        // hang-up or an error even when only POLLIN is asked for; after 15 seconds of silence it
        // returns 0, which gives false.
        pollfd entry{socket.GetHandle(), POLLIN, 0};
        return ::poll(&entry, 1, 15000) == 1;
    }

    // The origin end sees its connection closed by the pool.
    static bool SeesClose(CStdSocket& origin) {
        if (!Arrives(origin)) return false;
        char byte = 0;
        // 0 is an orderly end and -1 an error such as a reset. Both count, because closing a
        // socket that still holds unread bytes can reset the connection instead of ending it.
        return ::recv(origin.GetHandle(), &byte, 1, MSG_DONTWAIT) <= 0;
    }

    CStdSocket listener;
    uint16_t port = 0;
    Key key;
    std::vector<std::unique_ptr<CStdSocket>> origins;
};

TEST_F(OriginConnections, AKeptConnectionGoesOnlyToItsOriginAndSource) {
    OriginConnectionPool pool;
    auto first = Connect();
    auto second = Connect();
    // Put takes the ownership away, so the addresses are noted first to tell later which of the
    // two came back.
    CStdSocket* firstKept = first.get();
    CStdSocket* secondKept = second.get();
    pool.Put(key, std::move(first));
    pool.Put(key, std::move(second));
    EXPECT_EQ(pool.IdleCount(), 2u);

    // Each of these keys differs from `key` in a single field: port, address, third field, then
    // the client's address, once another and once empty. The misses must leave both connections in
    // place for the takes below.
    EXPECT_EQ(pool.Take({"127.0.0.1", static_cast<uint16_t>(port + 1), "", "192.168.1.20", ""}), nullptr);
    EXPECT_EQ(pool.Take({"127.0.0.2", port, "", "192.168.1.20", ""}), nullptr);
    EXPECT_EQ(pool.Take({"127.0.0.1", port, "127.0.0.1", "192.168.1.20", ""}), nullptr);
    // Another client never gets it: what its origin sends late reaches only its own client.
    EXPECT_EQ(pool.Take({"127.0.0.1", port, "", "192.168.1.21", ""}), nullptr);
    EXPECT_EQ(pool.Take({"127.0.0.1", port, "", "", ""}), nullptr);
    // The most recently kept first.
    auto taken = pool.Take(key);
    EXPECT_EQ(taken.get(), secondKept);
    auto next = pool.Take(key);
    EXPECT_EQ(next.get(), firstKept);
    EXPECT_EQ(pool.Take(key), nullptr);

    // A taken connection carries the next exchange.
    ASSERT_EQ(taken->Send("GET / HTTP/1.1\r\n\r\n", 18), 18);
    // The second connection was the one taken, so its 18 bytes come out at origins[1].
    ASSERT_TRUE(Arrives(*origins[1]));
    char buffer[64];
    EXPECT_EQ(origins[1]->Read(buffer, sizeof buffer), 18);
}

TEST_F(OriginConnections, AConnectionThatIsNotQuietIsNeitherKeptNorHandedOut) {
    struct Case {
        const char* what;
        void (*spoil)(CStdSocket& origin);
        // True spoils the connection before Put, which must then refuse it; false spoils it while
        // it is kept, which Take must notice.
        bool beforePut;
    };
    const Case cases[] = {
        {"origin closed before the put", [](CStdSocket& origin) { origin.Close(); }, true},
        {"stray byte before the put", [](CStdSocket& origin) { origin.Send("x", 1); }, true},
        {"origin closed while idle", [](CStdSocket& origin) { origin.Close(); }, false},
        {"stray byte while idle", [](CStdSocket& origin) { origin.Send("x", 1); }, false},
        {"origin reset while idle", [](CStdSocket& origin) {
             origin.ResetOnClose();
             origin.Close();
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OriginConnectionPool pool;
        auto socket = Connect();
        CStdSocket& origin = *origins.back();
        if (c.beforePut) {
            c.spoil(origin);
            // Without this wait Put could look before the byte or the close has crossed the
            // loopback, and would keep a connection that still seems quiet.
            ASSERT_TRUE(Arrives(*socket));
            pool.Put(key, std::move(socket));
            EXPECT_EQ(pool.IdleCount(), 0u);
        } else {
            CStdSocket& kept = *socket;
            pool.Put(key, std::move(socket));
            ASSERT_EQ(pool.IdleCount(), 1u);
            c.spoil(origin);
            ASSERT_TRUE(Arrives(kept));
        }
        EXPECT_EQ(pool.Take(key), nullptr);
        EXPECT_EQ(pool.IdleCount(), 0u);
        // An origin that closed its own end has nothing left to look through. After a stray byte
        // it is still open and must see the pool close the connection.
        if (!origin.IsOpen()) continue;
        EXPECT_TRUE(SeesClose(origin));
    }
}

TEST_F(OriginConnections, AConnectionIdlePastTheTimeOutIsClosed) {
    ShiftedClocks clocks;
    OriginConnectionPool pool(OriginConnectionPool::kMaxIdle, std::chrono::seconds(30));
    pool.Put(key, Connect());
    // 29 seconds are one short of the time out, so the connection is still handed out; kept again
    // and left for 30, it has expired.
    clocks.Advance(std::chrono::seconds(29));
    auto taken = pool.Take(key);
    ASSERT_NE(taken, nullptr);
    pool.Put(key, std::move(taken));
    clocks.Advance(std::chrono::seconds(30));
    // Any use of the pool drops what has expired, whatever its origin.
    EXPECT_EQ(pool.Take({"127.0.0.9", 80, "", "", ""}), nullptr);
    EXPECT_EQ(pool.IdleCount(), 0u);
    EXPECT_TRUE(SeesClose(*origins[0]));
}

TEST_F(OriginConnections, AConnectionThatMaySendStrayBytesSettlesBeforeItIsHandedOut) {
    ShiftedClocks clocks;
    OriginConnectionPool pool(OriginConnectionPool::kMaxIdle, std::chrono::seconds(30), std::chrono::milliseconds(20));
    auto plain = Connect();
    CStdSocket* plainKept = plain.get();
    auto settling = Connect();
    CStdSocket& settlingKept = *settling;
    pool.Put(key, std::move(plain));
    pool.Put(key, std::move(settling), true);
    // The settling one, though kept last, is passed over.
    EXPECT_EQ(pool.Take(key).get(), plainKept);
    EXPECT_EQ(pool.Take(key), nullptr);
    EXPECT_EQ(pool.IdleCount(), 1u);

    // Bytes its server sends while it settles are seen when it is asked for.
    origins[1]->Send("late body", 9);
    // The bytes must have arrived before the clocks move, so that they, and not the settling time,
    // cause the refusal.
    ASSERT_TRUE(Arrives(settlingKept));
    clocks.Advance(std::chrono::milliseconds(20));
    EXPECT_EQ(pool.Take(key), nullptr);
    EXPECT_EQ(pool.IdleCount(), 0u);
    EXPECT_TRUE(SeesClose(*origins[1]));

    // One that stayed quiet serves once it has settled.
    pool.Put(key, Connect(), true);
    // 19 milliseconds are one short of the settling time of 20 and give nothing; one more and the
    // connection is handed out.
    clocks.Advance(std::chrono::milliseconds(19));
    EXPECT_EQ(pool.Take(key), nullptr);
    clocks.Advance(std::chrono::milliseconds(1));
    EXPECT_NE(pool.Take(key), nullptr);
}

TEST_F(OriginConnections, AFullPoolDropsTheLongestIdle) {
    // With room for two, the third Put pushes out the first connection, whose far end is
    // origins[0]. The other two come back newest first.
    OriginConnectionPool pool(2);
    pool.Put(key, Connect());
    auto second = Connect();
    auto third = Connect();
    CStdSocket* secondKept = second.get();
    CStdSocket* thirdKept = third.get();
    pool.Put(key, std::move(second));
    pool.Put(key, std::move(third));
    EXPECT_EQ(pool.IdleCount(), 2u);
    EXPECT_TRUE(SeesClose(*origins[0]));
    EXPECT_EQ(pool.Take(key).get(), thirdKept);
    EXPECT_EQ(pool.Take(key).get(), secondKept);
}

TEST(OriginExchange, OnlyACleanExchangeKeepsItsConnection) {
    struct Case {
        const char* request;
        const char* response;
        int32_t status;
        // Given by the caller, not worked out from the response text: the answer to HEAD names a
        // length of 9 yet has Kind::None, as no body follows it.
        Kind body;
        bool keeps;
    };
    // The first five rows end at a known place and neither side wants the close; HTTP/1.0 gets
    // there only because both sides name keep-alive. Each later row has something that rules
    // keeping out.
    const Case cases[] = {
        {"GET /a HTTP/1.1\r\nHost: o\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", 200, Kind::Length, true},
        {"GET /a HTTP/1.1\r\nHost: o\r\n\r\n", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200,
         Kind::Chunked, true},
        {"GET /a HTTP/1.1\r\nHost: o\r\n\r\n", "HTTP/1.1 304 Not Modified\r\n\r\n", 304, Kind::None, true},
        {"HEAD /a HTTP/1.1\r\nHost: o\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", 200, Kind::None,
         true},
        {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 3\r\n\r\n", 200, Kind::Length, true},
        // The request asked for the close, or knows no kept connections.
        {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", 200,
         Kind::Length, false},
        {"GET /a HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", 200, Kind::Length, false},
        // The origin closes after its answer.
        {"GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\n", 200,
         Kind::Length, false},
        {"GET /a HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", 200, Kind::Length, false},
        {"GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n", 200, Kind::UntilClose, false},
        // Chunks in an answer of HTTP/1.0: where the body ends is a guess.
        {"GET /a HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n",
         200, Kind::Chunked, false},
        // A switch of protocols, or no HTTP answer at all.
        {"GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 101 Switching Protocols\r\n\r\n", 101, Kind::UntilClose, false},
        {"GET /a HTTP/1.1\r\n\r\n", "SSH-2.0\r\n\r\n", -1, Kind::UntilClose, false},
        // A login may belong to the connection, however its field is spelled.
        {"GET /a HTTP/1.1\r\nAuthorization: Basic dTpw\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", 200,
         Kind::Length, false},
        {"GET /a HTTP/1.1\r\nAuthorization:Basic dTpw\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", 200,
         Kind::Length, false},
        {"GET /a HTTP/1.1\r\nauthorization:\tBasic dTpw\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n",
         200, Kind::Length, false},
        {"GET /a HTTP/1.1\r\nAuthorization:\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", 200,
         Kind::Length, false},
        {"GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate : NTLM\r\nContent-Length: 0\r\n\r\n",
         401, Kind::None, false},
        {"GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n",
         401, Kind::None, false},
    };
    for (const Case& c : cases) {
        CHttpHeader request;
        ASSERT_TRUE(request.Parse(c.request, std::string(c.request).size())) << c.request;
        EXPECT_EQ(OriginConnectionPool::ExchangeKeepsConnection(request, c.response, c.status, c.body), c.keeps)
            << c.request << c.response;
    }
}

TEST(OriginExchange, OnlyIdempotentMethodsAreSentTwice) {
    // A request with one of these methods has the same effect sent twice as sent once. Case counts
    // in a method's name, so `get` is not taken for GET.
    for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
        EXPECT_TRUE(OriginConnectionPool::IsIdempotent(method)) << method;
    for (const char* method : {"POST", "PATCH", "CONNECT", "get", "LOCK"})
        EXPECT_FALSE(OriginConnectionPool::IsIdempotent(method)) << method;
}

} // namespace
