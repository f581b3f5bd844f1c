/*
 * Drives the service's relay between two real loopback connections, each with a blocking client at
 * one end and an accepted CStdSocket at the other. A relay call moves what is ready and returns,
 * so the tests call it again and again until the expected state shows at a client. The out value
 * closed stays 0 while the relay has to go on and becomes -1 once both directions have ended. The
 * last test also ties relayed bytes to the idle countdown of the dial-up line.
 */
#include "DialUpFixture.h"
#include "support/LoopbackClient.h"

#include <arpa/inet.h>
#include <thread>

namespace {

// A plain blocking client on one end, the server side's CStdSocket on the other.
struct SocketPair {
    // -1 means no open descriptor; CloseClient sets it again so that the destructor doesn't close
    // the same number twice.
    int client = -1;
    CStdSocket accepted;

    ~SocketPair() {
        if (client >= 0) close(client);
    }
    void CloseClient() {
        close(client);
        client = -1;
    }
};

class RelayTest : public DialUpFixture {
protected:
    void SetUp() override {
        DialUpFixture::SetUp();
        listener.Create(htonl(INADDR_LOOPBACK), 0, CStdSocket::kStream);
        listener.Listen();
        std::string address;
        listener.GetLocalAddress(address, port);
    }
    void Connect(SocketPair& pair) {
        pair.client = ConnectTo(port);
        ASSERT_GE(pair.client, 0);
        // Ends a send that blocks for ten seconds because nobody drains the other side, so a
        // stalled relay fails the test instead of hanging it.
        timeval timeout{10, 0};
        setsockopt(pair.client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // Accept is tried until the connection has arrived; a CSocketError counts as not yet and
        // leads to another try.
        ASSERT_TRUE(WaitFor([&] {
            try {
                return listener.Accept(pair.accepted) != 0 || pair.accepted.IsOpen();
            } catch (const CSocketError&) {
                return false;
            }
        }));
    }
    static std::string Pattern(size_t size, unsigned seed) {
        std::string bytes(size, '\0');
        // i * 131 alone repeats every 256 bytes, so a lost or swapped block of that size would go
        // unseen; i / 977 shifts the pattern as it goes on. The seed makes the two directions
        // differ, so crossed data shows too.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
        return bytes;
    }
    static void SendAll(int fd, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            // A relay that stopped leaves the writer with a full buffer: the
            // receive and send time-outs of the client end the wait.
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }
    // Stops at the wanted size, at the peer's end or on an error, and returns what it has; callers
    // find a shortfall by comparing.
    static std::string ReceiveAll(int fd, size_t size) {
        std::string got;
        char buffer[65536];
        while (got.size() < size) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    static void Send(int fd, const std::string& text) { SendAll(fd, text); }
    // True once the peer's end has arrived and nothing is left before it.
    static bool EndArrived(int fd) {
        char byte = 0;
        // With nothing waiting, recv gives -1 and the answer is false. A waiting byte also gives
        // false, but is taken from the stream.
        return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }

    CStdSocket listener;
    uint16_t port = 0;
};

TEST_F(RelayTest, BothWaysMovesMegabytesIntactAndCountsTheReturnBytes) {
    SocketPair a, b;
    Connect(a);
    Connect(b);
    const std::string toB = Pattern(3 * 1024 * 1024 + 17, 1);
    const std::string toA = Pattern(2 * 1024 * 1024 + 5, 2);
    std::string atB, atA;
    std::atomic<int> readersDone{0};
    // Both clients write and read at the same time, each in its own thread, because megabytes
    // don't fit the socket buffers: a writer goes on only while the relay and the reader at the
    // far end keep draining.
    std::thread writerA([&] { SendAll(a.client, toB); });
    std::thread writerB([&] { SendAll(b.client, toA); });
    std::thread readerB([&] { atB = ReceiveAll(b.client, toB.size()); ++readersDone; });
    std::thread readerA([&] { atA = ReceiveAll(a.client, toA.size()); ++readersDone; });

    int closed = 0;
    // Starts at 10 to show that the relay adds to the counter and doesn't set it.
    int64_t counter = 10;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (readersDone < 2 && closed == 0 && std::chrono::steady_clock::now() < deadline) {
        // The pause comes only when a call moved nothing, so a busy relay runs at full speed.
        if (!service->RelayBothWays(a.accepted, b.accepted, closed, &counter))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The received strings belong to the reader threads until these have been joined.
    for (std::thread* worker : {&writerA, &writerB, &readerA, &readerB}) worker->join();
    EXPECT_EQ(closed, 0);
    // Compared with EXPECT_TRUE so that a failure prints the two sizes and not megabytes of bytes.
    EXPECT_TRUE(atB == toB) << atB.size() << " of " << toB.size();
    EXPECT_TRUE(atA == toA) << atA.size() << " of " << toA.size();
    // Only the bytes from the second socket to the first count: 10 + 2097157 = 2097167, with
    // nothing from the 3 MB that went the other way.
    EXPECT_EQ(counter, 10 + static_cast<int64_t>(toA.size()));

    // A peer that closes ends its direction; the relay ends with the other one.
    b.CloseClient();
    ASSERT_TRUE(WaitFor([&] {
        service->RelayBothWays(a.accepted, b.accepted, closed);
        return EndArrived(a.client);
    }));
    // One end alone doesn't finish the relay, as the first client could still send.
    EXPECT_EQ(closed, 0);
    a.CloseClient();
    ASSERT_TRUE(WaitFor([&] {
        service->RelayBothWays(a.accepted, b.accepted, closed);
        return closed == -1;
    }));
}

TEST_F(RelayTest, AHalfClosedSideStillGetsTheAnswerAndTheRelayEndsWithBothEnds) {
    SocketPair a, b;
    Connect(a);
    Connect(b);
    Send(a.client, "request");
    // Ends only the sending half; this client can still receive the answer.
    ASSERT_EQ(shutdown(a.client, SHUT_WR), 0);
    int closed = 0;
    ASSERT_TRUE(WaitFor([&] {
        service->RelayBothWays(a.accepted, b.accepted, closed);
        return closed != 0 || EndArrived(b.client);
    }));
    EXPECT_EQ(closed, 0);
    Send(b.client, "answer");
    b.CloseClient();
    ASSERT_TRUE(WaitFor([&] {
        service->RelayBothWays(a.accepted, b.accepted, closed);
        return closed == -1;
    }));
    // The answer was passed on before the relay reported its end, so it is still there to read.
    EXPECT_EQ(ReceiveAll(a.client, 100), "answer");
}

TEST_F(RelayTest, OneWayMovesAndMarksActivityAndSeesTheClose) {
    SocketPair a, b;
    Connect(a);
    Connect(b);
    int closed = 0;
    int64_t counter = 0;
    g_RasConnection.SetEntry("Provider", "user", "secret");
    g_RasConnection.SetTimeouts(5, 0);
    ASSERT_TRUE(g_RasConnection.Dial());
    ASSERT_TRUE(WaitFor([&] { return CRasConnection::GetIdleCountdown() == 5; })); // the watchdog runs
    // Uses up three of the five idle seconds; the countdown must stand at 2 first, or its return
    // to 5 below would prove nothing.
    clock += 3;
    ASSERT_TRUE(WaitFor([&] { return CRasConnection::GetIdleCountdown() == 2; }));

    // False means that no bytes were moved, which WaitFor below relies on.
    EXPECT_FALSE(service->RelayOneWay(a.accepted, b.accepted, closed, &counter)); // nothing yet
    Send(a.client, "hello");
    ASSERT_TRUE(WaitFor([&] { return service->RelayOneWay(a.accepted, b.accepted, closed, &counter); }));
    // Forwarded bytes count as traffic on the line.
    EXPECT_TRUE(WaitFor([&] { return CRasConnection::GetIdleCountdown() == 5; }));
    EXPECT_EQ(ReceiveAll(b.client, 5), "hello");
    EXPECT_EQ(counter, 5);
    // The source's end is passed on; the relay waits for the other direction's.
    a.CloseClient();
    ASSERT_TRUE(WaitFor([&] {
        service->RelayOneWay(a.accepted, b.accepted, closed, nullptr);
        return EndArrived(b.client);
    }));
    // A one-way call learns only of its source's end, so it can't declare the whole relay over.
    EXPECT_EQ(closed, 0);
}

} // namespace
