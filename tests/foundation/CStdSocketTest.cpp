#include "support/Eventually.h"
#include "foundation/CSocketError.h"
#include "support/SocketTestSupport.h"
#include "support/TempDir.h"
#include "foundation/CStdSocket.h"
#include "foundation/SslBinding.h"
#include "foundation/StepActivity.h"
#include "platform/SocketSupport.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Repeats a non-waiting step until it holds; the bound only keeps a broken
// build from hanging the test run.
uint16_t LocalPort(CStdSocket& socket) {
    std::string address;
    uint16_t port = 0;
    socket.GetLocalAddress(address, port);
    return port;
}

// Waits until bytes for `socket` have arrived, asking the kernel directly so
// that the socket sees no read or check of its own.
bool BytesArrive(CStdSocket& socket) {
    pollfd entry{socket.GetHandle(), POLLIN, 0};
    return ::poll(&entry, 1, 15000) == 1;
}

// The kernel lets a stream's send buffer grow to megabytes; a test that
// needs the network to take only part of a send fixes it small.
void LimitSendBuffer(CStdSocket& socket) {
    int size = 65536;
    ASSERT_EQ(setsockopt(socket.GetHandle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
}

// A listening socket on 127.0.0.1 with a free port.
struct Listener {
    CStdSocket socket;
    uint16_t port = 0;
    Listener() {
        socket.Create("127.0.0.1", 0, CStdSocket::kStream);
        socket.Listen();
        port = LocalPort(socket);
    }
    void AcceptInto(CStdSocket& server) {
        ASSERT_TRUE(Eventually([&] { return socket.ReadSelect(1000); }));
        socket.Accept(server);
    }
};

// A connected client and its accepted server side.
struct Loopback : ::testing::Test {
    Listener listener;
    CStdSocket client;
    CStdSocket server;

    void SetUp() override {
        client.Create(kLoopback, 0, CStdSocket::kStream);
        int state = client.Connect("127.0.0.1", listener.port);
        listener.AcceptInto(server);
        if (state == 0) {
            ASSERT_TRUE(Eventually([&] { return client.IsConnected() == 1; }));
        }
    }

    // Reads until `want` bytes or the peer's close have arrived.
    static std::string ReadSome(CStdSocket& socket, size_t want) {
        std::string got;
        std::vector<char> buffer(65536);
        for (int idle = 0; got.size() < want && idle < 2000;) {
            int32_t n = socket.Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
            if (n == 0) break;
            if (n > 0) {
                got.append(buffer.data(), static_cast<size_t>(n));
                idle = 0;
            } else if (!socket.ReadSelect(5000)) {
                ++idle;
            }
        }
        return got;
    }
};

} // namespace

TEST(SocketHostText, TooLongMissingAndUnusableTextsFailBeforeAnyConnect) {
    const std::string tooLong(CStdSocket::kMaxHostText + 1, 'a');
    struct Case {
        const char* host;
        bool sendTo;
        int32_t code;
        std::string peer;
        std::string operation;
    };
    const Case cases[] = {
        {tooLong.c_str(), false, 11001, tooLong, "Connect"},
        {nullptr, false, 11001, "", "Connect"},
        {"255.255.255.255", false, 10049, "255.255.255.255", "Connect"},
        {tooLong.c_str(), true, 11001, "", ""},
        {nullptr, true, 11001, "", ""},
        {"255.255.255.255", true, 10049, "255.255.255.255", "SendTo"},
    };
    for (const Case& c : cases) {
        CStdSocket socket;
        socket.Create(kLoopback, 0, c.sendTo ? CStdSocket::kDatagram : CStdSocket::kStream);
        CSocketError error = CatchSocketError([&] {
            if (c.sendTo)
                socket.SendTo(c.host, 9, "x", 1);
            else
                socket.Connect(c.host, 9);
        });
        EXPECT_EQ(error.GetErrorCode(), c.code) << c.operation << " " << c.peer.size();
        EXPECT_EQ(error.GetPeerAddress(), c.peer);
        EXPECT_EQ(error.GetFunctionName(), c.operation);
        EXPECT_FALSE(socket.IsMarkedConnected());
    }
}

TEST(SocketHostText, NamesAreLookedUpInSmallLetters) {
    uint32_t address = 0;
    ASSERT_TRUE(CStdSocket::ResolveHost("localhost", address));
    EXPECT_EQ(address, kLoopback);

    Listener listener;
    CStdSocket client;
    client.Create(kLoopback, 0, CStdSocket::kStream);
    int state = client.Connect("LOCALHOST", listener.port);
    if (state == 0) {
        EXPECT_TRUE(Eventually([&] { return client.IsConnected() == 1; }));
    }
    CStdSocket server;
    listener.AcceptInto(server);
    std::string peer;
    uint16_t port = 0;
    EXPECT_TRUE(server.GetPeerAddress(peer, port));
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_EQ(port, LocalPort(client));
}

TEST(SocketCreate, ATextThatIsNoAddressFailsInTheBind) {
    CStdSocket socket;
    EXPECT_EQ(CatchSocketError([&] { socket.Create("no address", 0, CStdSocket::kStream); }).GetErrorCode(), 10049);
    // The handle made before the bind stays until Close, which may then be repeated.
    EXPECT_TRUE(socket.IsOpen());
    socket.Close();
    EXPECT_FALSE(socket.IsOpen());
    socket.Close();
    socket.Create(kLoopback, 0, CStdSocket::kStream);
    EXPECT_TRUE(socket.IsOpen());
}

TEST(SocketCreate, AListeningPortIsInUseForAnotherStreamSocket) {
    Listener listener;
    CStdSocket second;
    CSocketError error = CatchSocketError([&] { second.Create(kLoopback, listener.port, CStdSocket::kStream); });
    EXPECT_EQ(error.GetErrorCode(), 10048);
    EXPECT_EQ(error.GetFunctionName(), "");
}

// A second daemon must not quietly share a service's datagram port (and
// take its datagrams): only sockets that both ask for sharing share.
TEST(SocketCreate, DatagramSocketsShareAPortOnlyWhenBothAskForIt) {
    CStdSocket service;
    service.Create(kLoopback, 0, CStdSocket::kDatagram);
    CStdSocket second;
    CSocketError error = CatchSocketError([&] { second.Create(kLoopback, LocalPort(service), CStdSocket::kDatagram); });
    EXPECT_EQ(error.GetErrorCode(), 10048);

    CStdSocket shared, partner;
    shared.reuseAddress = partner.reuseAddress = true;
    shared.Create(kLoopback, 0, CStdSocket::kDatagram);
    EXPECT_NO_THROW(partner.Create(kLoopback, LocalPort(shared), CStdSocket::kDatagram));
}

// A restart must bind the ports again while a hung step may still hold the
// old objects.
TEST(SocketCreate, ReleasedAddressIsFreeWhileTheObjectStaysUsable) {
    for (int32_t type : {CStdSocket::kStream, CStdSocket::kDatagram}) {
        CStdSocket service;
        service.Create(kLoopback, 0, type);
        if (type == CStdSocket::kStream) service.Listen();
        const uint16_t port = LocalPort(service);
        service.ReleaseAddress();
        EXPECT_TRUE(service.IsOpen());
        char buffer[16];
        if (type == CStdSocket::kDatagram) {
            EXPECT_EQ(service.ReadFrom(buffer, sizeof buffer), -1);
        }
        CStdSocket next;
        EXPECT_NO_THROW(next.Create(kLoopback, port, type)) << type;
        EXPECT_NO_THROW(service.Close());
    }
}

TEST(SocketCreate, ARawSocketOpensOrIsRefusedWithAccessDenied) {
    CStdSocket raw;
    try {
        raw.CreateRaw();
        EXPECT_TRUE(raw.IsOpen());
    } catch (const CSocketError& error) {
        EXPECT_EQ(error.GetErrorCode(), 10013);
    }
}

TEST_F(Loopback, BytesTravelBothWaysAndTheEndsKnowEachOther) {
    std::string address;
    uint16_t port = 0;
    EXPECT_TRUE(server.GetPeerAddress(address, port));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, LocalPort(client));
    EXPECT_TRUE(client.GetPeerAddress(address, port));
    EXPECT_EQ(port, listener.port);
    EXPECT_TRUE(server.IsMarkedConnected());
    EXPECT_TRUE(client.IsMarkedConnected());

    char buffer[16];
    EXPECT_EQ(server.Read(buffer, sizeof buffer), -1);
    EXPECT_FALSE(server.ReadSelect(0));
    EXPECT_EQ(server.BytesAvalible(), 0u);
    EXPECT_FALSE(server.IsConnectionDropped());

    EXPECT_EQ(client.Send("hello", 5), 5);
    EXPECT_EQ(ReadSome(server, 5), "hello");
    EXPECT_EQ(server.Send("world!", 6), 6);
    EXPECT_EQ(ReadSome(client, 6), "world!");
}

TEST_F(Loopback, AReadNeverWritesPastItsSize) {
    ASSERT_EQ(client.Send("0123456789abcdef", 16), 16);
    ASSERT_TRUE(Eventually([&] { return server.BytesAvalible() == 16; }));
    char buffer[12];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(server.Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "0123########");
    EXPECT_EQ(server.Read(buffer, 0), -1);
    EXPECT_EQ(server.BytesAvalible(), 12u);
    EXPECT_EQ(server.Read(nullptr, 4), 0);
    EXPECT_TRUE(server.IsMarkedConnected());
}

TEST_F(Loopback, TheWholeBufferIsHandedOverWhileThePeerReadsSlowly) {
    std::string data(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string received;
    std::thread reader([&] { received = ReadSome(server, data.size()); });
    EXPECT_EQ(client.Send(data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()));
    reader.join();
    EXPECT_TRUE(received == data) << received.size();
}

// Linux sizes a stream's buffers by the connection's needs, up to its
// ceiling, only while nobody fixes them: a large answer then leaves in one
// piece instead of one per 64 KB.
TEST_F(Loopback, AStreamKeepsTheBuffersTheSystemGrowsForIt) {
    const int64_t fixed = 2 * 65536; // what setting 64 KB reads back as
    if (platform::StreamBufferCeiling(true) <= fixed) GTEST_SKIP() << "the system lets no stream buffer grow past 128 KB";
    std::string data(4 << 20, 'z');
    std::thread reader([&] { EXPECT_EQ(ReadSome(server, data.size()).size(), data.size()); });
    EXPECT_EQ(client.Send(data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()));
    reader.join();
    for (CStdSocket* socket : {&client, &server}) {
        int size = 0;
        socklen_t length = sizeof size;
        ASSERT_EQ(getsockopt(socket->GetHandle(), SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
        EXPECT_GT(size, fixed);
    }
}

// A datagram socket's buffers never grow: the system's default stays where
// it is larger than 64 KB.
TEST(DatagramSocket, KeepsTheSystemsLargerBuffers) {
    int defaults = 0;
    socklen_t length = sizeof defaults;
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(getsockopt(probe, SOL_SOCKET, SO_RCVBUF, &defaults, &length), 0);
    close(probe);
    if (defaults <= 2 * 65536) GTEST_SKIP() << "the system's datagram buffers are small";
    CStdSocket datagram;
    datagram.Create(kLoopback, 0, CStdSocket::kDatagram);
    int size = 0;
    ASSERT_EQ(getsockopt(datagram.GetHandle(), SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
    EXPECT_EQ(size, defaults);
}

TEST_F(Loopback, SendingOnceOnAFullBufferHandsOverNothing) {
    std::vector<char> block(65536, 'x');
    int64_t last = -1;
    for (int i = 0; i < 20000 && last != 0; ++i) last = client.Send(block.data(), static_cast<int64_t>(block.size()), true);
    EXPECT_EQ(last, 0);
    EXPECT_FALSE(client.WriteSelect(0));
    EXPECT_EQ(client.Send(nullptr, 10), 0);
    EXPECT_EQ(client.Send(block.data(), 0), 0);
}

TEST_F(Loopback, APeerThatClosesIsSeenOnceAndLeavesTheSocketShutDown) {
    client.Close();
    ASSERT_TRUE(Eventually([&] { return server.ReadSelect(0); }));
    char buffer[8];
    EXPECT_EQ(server.Read(buffer, sizeof buffer), 0);
    EXPECT_FALSE(server.IsMarkedConnected());
    EXPECT_TRUE(server.IsShutDown());
    EXPECT_TRUE(server.GracefullShutDown());
    EXPECT_EQ(server.GetLastSocketError(), 0); // no second shutdown was started
    EXPECT_NO_THROW(server.Close());
    EXPECT_FALSE(server.IsOpen());
}

TEST_F(Loopback, SendingToAPeerThatHasClosedAnswersMinusOne) {
    server.Close();
    ASSERT_TRUE(Eventually([&] { return client.IsConnectionDropped(); }));
    EXPECT_FALSE(client.IsMarkedConnected());
    EXPECT_EQ(client.Send("late", 4), -1);
}

TEST_F(Loopback, UnreadBytesKeepAClosedConnectionAlive) {
    ASSERT_EQ(server.Send("bye", 3), 3);
    server.Close();
    ASSERT_TRUE(Eventually([&] { return client.BytesAvalible() == 3; }));
    EXPECT_FALSE(client.IsConnectionDropped());
    EXPECT_EQ(ReadSome(client, 3), "bye");
    char buffer[4];
    EXPECT_TRUE(Eventually([&] { return client.Read(buffer, sizeof buffer) == 0; }));
}

// Steps a worker runs in a row follow at once: a socket found connected in
// the first is not looked at again; the connection's next run looks again.
TEST_F(Loopback, AClosedPeerIsSeenByTheNextRunOfSteps) {
    StepActivity activity;
    StepActivity::Scope scope(activity);
    activity.BeginStep();
    EXPECT_FALSE(server.IsConnectionDropped());
    client.Close();
    ASSERT_TRUE(Eventually([&] { return server.ReadSelect(0); }));
    activity.BeginStep(true);
    EXPECT_FALSE(server.IsConnectionDropped());
    activity.BeginStep();
    EXPECT_TRUE(server.IsConnectionDropped());
    EXPECT_FALSE(server.IsMarkedConnected());
}

// A relay that waits for its far side: a half-closing client has left once
// nothing it sent is left unread, and till then its end is watched for.
TEST_F(Loopback, APeerHasLeftOnceItsEndComesWithNothingUnread) {
    server.AllowHalfClose();
    StepActivity activity;
    StepActivity::Scope scope(activity);
    activity.BeginStep();
    EXPECT_FALSE(server.PeerLeft());
    ASSERT_EQ(activity.Waits().size(), 1u);
    EXPECT_EQ(activity.Waits().front().events, static_cast<uint32_t>(POLLRDHUP));
    ASSERT_EQ(client.Send("data", 4), 4);
    ASSERT_EQ(shutdown(client.GetHandle(), SHUT_WR), 0);
    ASSERT_TRUE(Eventually([&] { return server.BytesAvalible() == 4; }));
    activity.BeginStep();
    EXPECT_FALSE(server.PeerLeft());
    EXPECT_EQ(ReadSome(server, 4), "data");
    activity.BeginStep();
    EXPECT_TRUE(server.PeerLeft());
    // Half-closed, not gone: the relay could still send.
    EXPECT_TRUE(server.IsMarkedConnected());
}

// A step that waits for its far side and reads nothing meanwhile: a peer
// whose end came behind bytes not read yet has stopped sending all the
// same; bytes alone don't end it. Its end is watched for meanwhile (an end
// that comes later in a run is the next run's), and the rule for readers
// still has the bytes read first.
TEST_F(Loopback, APeersEndCountsForAFarSidesWaitAlsoBehindUnreadBytes) {
    server.AllowHalfClose();
    StepActivity activity;
    StepActivity::Scope scope(activity);
    activity.BeginStep();
    ASSERT_EQ(client.Send("more", 4), 4);
    ASSERT_TRUE(Eventually([&] { return server.BytesAvalible() == 4; }));
    EXPECT_FALSE(server.PeerEndArrived());
    ASSERT_EQ(activity.Waits().size(), 1u);
    EXPECT_EQ(activity.Waits().front().events, static_cast<uint32_t>(POLLRDHUP));
    ASSERT_EQ(shutdown(client.GetHandle(), SHUT_WR), 0);
    ASSERT_TRUE(Eventually([&] {
        pollfd end{server.GetHandle(), POLLRDHUP, 0};
        return poll(&end, 1, 0) == 1;
    }));
    EXPECT_FALSE(server.PeerEndArrived());
    activity.BeginStep();
    EXPECT_TRUE(server.PeerEndArrived());
    EXPECT_FALSE(server.PeerLeft());
    EXPECT_EQ(ReadSome(server, 4), "more");
}

// A read that took all there was answers the run's next read with "nothing
// yet" unasked, once; a later read of the run, or the next run, asks.
TEST_F(Loopback, AReadThatTookAllThereWasSparesTheRunsNextRead) {
    StepActivity activity;
    StepActivity::Scope scope(activity);
    char buffer[64];
    // Before any run began there is nothing to spare.
    ASSERT_EQ(client.Send("0", 1), 1);
    ASSERT_TRUE(Eventually([&] { return server.BytesAvalible() == 1; }));
    ASSERT_EQ(server.Read(buffer, sizeof buffer), 1);
    ASSERT_EQ(client.Send("GET", 3), 3);
    activity.BeginStep();
    ASSERT_TRUE(Eventually([&] { return server.BytesAvalible() == 3; }));
    ASSERT_EQ(server.Read(buffer, sizeof buffer), 3);
    ASSERT_EQ(client.Send("more", 4), 4);
    ASSERT_TRUE(Eventually([&] { return server.BytesAvalible() == 4; }));
    // BytesAvalible saw the bytes: the next read asks.
    EXPECT_EQ(server.Read(buffer, sizeof buffer), 4);

    ASSERT_EQ(client.Send("late", 4), 4);
    ASSERT_TRUE(Eventually([&] { return server.ReadSelect(0); }));
    activity.BeginStep();
    ASSERT_EQ(server.Read(buffer, 2), 2); // not all: the next read asks
    EXPECT_EQ(server.Read(buffer, sizeof buffer), 2);
    ASSERT_EQ(client.Send("x", 1), 1);
    ASSERT_TRUE(BytesArrive(server));
    activity.BeginStep(true);
    EXPECT_EQ(server.Read(buffer, sizeof buffer), -1) << "spared";
    ASSERT_EQ(activity.Waits().size(), 1u);
    EXPECT_EQ(activity.Waits().front().events, static_cast<uint32_t>(POLLIN));
    EXPECT_TRUE(activity.Waits().front().kept);
    EXPECT_EQ(server.Read(buffer, sizeof buffer), 1) << "only once";

    ASSERT_EQ(server.Read(buffer, 1), -1); // nothing: no spare either
    ASSERT_EQ(client.Send("y", 1), 1);
    ASSERT_TRUE(BytesArrive(server));
    activity.BeginStep();
    EXPECT_EQ(server.Read(buffer, sizeof buffer), 1) << "a new run asks";
}

TEST_F(Loopback, AnAnswerSurvivesRequestBytesTheServerNeverRead) {
    // The client sent more than the server read (a body posted to a static
    // file, a late pipelined request); closing must not reset the answer away.
    const std::string request = "GET / HTTP/1.0\r\n\r\nextra bytes";
    const auto length = static_cast<int64_t>(request.size());
    ASSERT_EQ(client.Send(request.data(), length), length);
    ASSERT_TRUE(Eventually([&] { return server.BytesAvalible() == request.size(); }));
    std::string answer(200000, 'a');
    std::thread reader([&] { EXPECT_EQ(ReadSome(client, answer.size()).size(), answer.size()); });
    ASSERT_EQ(server.Send(answer.data(), static_cast<int64_t>(answer.size())), static_cast<int64_t>(answer.size()));
    EXPECT_TRUE(server.GracefullShutDown());
    server.Close();
    reader.join();
}

TEST_F(Loopback, GracefulShutdownIsOneStepAndMarksTheSocket) {
    EXPECT_TRUE(server.GracefullShutDown());
    EXPECT_EQ(server.GetLastSocketError(), CStdSocket::kShutdownStarted);
    EXPECT_FALSE(server.IsMarkedConnected());
    EXPECT_TRUE(server.GracefullShutDown());
    CSocketError error(server, "Test", 1, 0);
    EXPECT_EQ(error.GetLastSocketError(), 99);
    char buffer[4];
    EXPECT_TRUE(Eventually([&] { return client.Read(buffer, sizeof buffer) == 0; }));
    EXPECT_NO_THROW(server.Close());
}

TEST(SocketConnect, AResetByThePeerIsADropNotAFailure) {
    Listener listener;
    int peer = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = kLoopback;
    to.sin_port = htons(listener.port);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    CStdSocket server;
    listener.AcceptInto(server);
    linger hard{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(peer);

    ASSERT_TRUE(Eventually([&] { return server.IsConnectionDropped(); }));
    EXPECT_FALSE(server.IsMarkedConnected());
    EXPECT_NO_THROW(server.Close());
}

TEST(SocketConnect, AClosedPortIsRefused) {
    // A bound stream socket that does not listen holds the port without accepting.
    CStdSocket holder;
    holder.Create(kLoopback, 0, CStdSocket::kStream);
    CStdSocket client;
    client.Create(kLoopback, 0, CStdSocket::kStream);
    try {
        if (client.Connect("127.0.0.1", LocalPort(holder)) == 1) FAIL() << "connected to a closed port";
        int state = 0;
        ASSERT_TRUE(Eventually([&] { return (state = client.IsConnected()) != 0; }));
        EXPECT_EQ(state, -1);
        EXPECT_EQ(client.GetLastSocketError(), 10061);
        EXPECT_FALSE(client.IsMarkedConnected());
    } catch (const CSocketError& error) {
        EXPECT_EQ(error.GetErrorCode(), 10061);
        EXPECT_EQ(error.GetFunctionName(), "Connect");
        EXPECT_EQ(error.GetPeerAddress(), "double Exeption");
    }
    CSocketError error(client, "Connect", 10061, 0);
    EXPECT_EQ(error.GetPeerAddress(), "double Exeption");
    EXPECT_EQ(error.GetPeerPort(), 0);
}

TEST(SocketDatagram, ADatagramArrivesWithItsSender) {
    CStdSocket receiver, sender;
    receiver.Create(kLoopback, 0, CStdSocket::kDatagram);
    sender.Create(kLoopback, 0, CStdSocket::kDatagram);
    char buffer[512];
    std::string from;
    uint16_t fromPort = 0;
    EXPECT_FALSE(receiver.GetFromAddress(from, fromPort));
    EXPECT_EQ(receiver.ReadFrom(buffer, sizeof buffer), -1);
    EXPECT_EQ(receiver.ReadFrom(nullptr, sizeof buffer), 0);

    EXPECT_EQ(sender.SendTo("127.0.0.1", LocalPort(receiver), "ping", 4), 4);
    EXPECT_EQ(sender.SendTo("localhost", LocalPort(receiver), "pong!", 5, true), 5);
    int32_t n = -1;
    ASSERT_TRUE(Eventually([&] { return (n = receiver.ReadFrom(buffer, sizeof buffer)) != -1; }));
    EXPECT_EQ(std::string(buffer, n), "ping");
    ASSERT_TRUE(receiver.GetFromAddress(from, fromPort));
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(fromPort, LocalPort(sender));
    ASSERT_TRUE(Eventually([&] { return (n = receiver.ReadFrom(buffer, sizeof buffer)) != -1; }));
    EXPECT_EQ(std::string(buffer, n), "pong!");
    EXPECT_EQ(sender.SendTo("127.0.0.1", LocalPort(receiver), nullptr, 4), 0);
}

TEST(SocketDatagram, ADatagramLargerThanTheBufferIsReportedNotCut) {
    CStdSocket receiver, sender;
    receiver.Create(kLoopback, 0, CStdSocket::kDatagram);
    sender.Create(kLoopback, 0, CStdSocket::kDatagram);
    const std::string big(600, 'b');
    ASSERT_EQ(sender.SendTo("127.0.0.1", LocalPort(receiver), big.data(), 600), 600);
    ASSERT_TRUE(Eventually([&] { return receiver.ReadSelect(0); }));

    char buffer[520];
    memset(buffer, '#', sizeof buffer);
    CSocketError error = CatchSocketError([&] { receiver.ReadFrom(buffer, 512); });
    EXPECT_EQ(error.GetErrorCode(), 10040);
    EXPECT_EQ(error.GetFunctionName(), "ReadFrom");
    EXPECT_EQ(std::string(buffer + 512, 8), "########");

    // The socket stays usable and the next datagram is whole.
    ASSERT_EQ(sender.SendTo("127.0.0.1", LocalPort(receiver), "next", 4), 4);
    int32_t n = -1;
    ASSERT_TRUE(Eventually([&] { return (n = receiver.ReadFrom(buffer, 512)) != -1; }));
    EXPECT_EQ(std::string(buffer, n), "next");
}

TEST(SocketSelect, ReadySocketsReplaceTheListInOrder) {
    Listener a, b;
    std::vector<CStdSocket*> list{&a.socket, nullptr, &b.socket, &a.socket};
    EXPECT_EQ(CStdSocket::SelectReadable(list, 1), 0);
    EXPECT_EQ(list.size(), 4u);

    CStdSocket client;
    client.Create(kLoopback, 0, CStdSocket::kStream);
    client.Connect("127.0.0.1", a.port);
    ASSERT_TRUE(Eventually([&] { return a.socket.ReadSelect(0); }));
    EXPECT_EQ(CStdSocket::SelectReadable(list, 1), 1);
    EXPECT_EQ(list, (std::vector<CStdSocket*>{&a.socket, &a.socket}));
}

TEST(SocketTls, BeforeTheLoaderHasRunMarkedSocketsAreRefusedWith998) {
    ASSERT_FALSE(IsSslReady());
    Listener listener;
    listener.socket.SetSSL(false);
    EXPECT_TRUE(listener.socket.sslOn);

    CStdSocket client;
    client.Create(kLoopback, 0, CStdSocket::kStream);
    client.Connect("127.0.0.1", listener.port);
    CStdSocket server;
    EXPECT_EQ(CatchSocketError([&] { listener.AcceptInto(server); }).GetErrorCode(), 998);
    EXPECT_LT(server.GetHandle(), 0);
    char byte = 0;
    EXPECT_TRUE(Eventually([&] { return recv(client.GetHandle(), &byte, 1, MSG_DONTWAIT) == 0; }))
        << "the refused client sees the close at once";

    CStdSocket plain;
    EXPECT_EQ(CatchSocketError([&] { plain.SwitchToSSL(true); }).GetErrorCode(), 998);
    EXPECT_TRUE(plain.sslOn);
}

TEST(SocketError, FieldsAndLogText) {
    CSocketError plain(10060, 0);
    EXPECT_STREQ(plain.what(), "network error");
    EXPECT_EQ(plain.GetErrorCode(), 10060);
    EXPECT_EQ(plain.GetErrorText(), "(SSL-Errorcode: 0 Klient-IP:  InFunktion:  SSL-Verbindung: 0 LastError: 0)");

    CSocketError named("10.1.2.3", "SendTo", 999, 5005);
    EXPECT_EQ(named.GetDetailCode(), 5005);
    EXPECT_EQ(named.GetPeerPort(), 0);
    std::string text;
    named.GetErrorText(text);
    EXPECT_EQ(text, "(SSL-Errorcode: 5005 Klient-IP: 10.1.2.3 InFunktion: SendTo SSL-Verbindung: 0 LastError: 0)");
    CSocketError copy(named);
    EXPECT_EQ(copy.GetErrorText(), text);
}

TEST_F(Loopback, AnErrorFromAConnectedSocketNamesThePeer) {
    server.sslOn = true;
    CSocketError error(server, "Send", 10054, 0);
    EXPECT_EQ(error.GetPeerAddress(), "127.0.0.1");
    EXPECT_EQ(error.GetPeerPort(), LocalPort(client));
    EXPECT_TRUE(error.IsSsl());
    EXPECT_EQ(error.GetErrorText(),
              "(SSL-Errorcode: 0 Klient-IP: 127.0.0.1 InFunktion: Send SSL-Verbindung: 1 LastError: 0)");
}

TEST(SocketProcess, StartCountReleasesTlsAtTheLastCleanup) {
    CStdSocket::Startup();
    CStdSocket::Startup();
    g_SslLoaderDone = true;
    CStdSocket::Cleanup();
    EXPECT_TRUE(g_SslLoaderDone);
    CStdSocket::Cleanup();
    EXPECT_FALSE(g_SslLoaderDone);
    g_SslLoaderDone = true;
    CStdSocket::Cleanup(); // unmatched: changes nothing
    EXPECT_TRUE(g_SslLoaderDone);
    g_SslLoaderDone = false;

    struct sigaction current{};
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(SocketNames, LocalHostNameAndReverseLookUp) {
    char name[256];
    std::string address;
    CStdSocket::GetLocalHostAddress(name, sizeof name, address);
    char expected[256] = {};
    gethostname(expected, sizeof expected);
    EXPECT_STREQ(name, expected);

    char tiny[1];
    EXPECT_EQ(CatchSocketError([&] { CStdSocket::GetLocalHostAddress(tiny, sizeof tiny, address); }).GetErrorCode(),
              10014);

    CStdSocket socket;
    socket.Create(kLoopback, 0, CStdSocket::kDatagram);
    std::string host;
    socket.GetHostByAddr("127.0.0.1", host);
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(CatchSocketError([&] { socket.GetHostByAddr("not an address", host); }).GetFunctionName(),
              "GetHostByAddr");
}

// ---- held output inside a worker step ---------------------------------------

TEST_F(Loopback, InAStepSendHoldsWhatTheNetworkCantTakeAndFlushesItInOrder) {
    std::string data(8 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    LimitSendBuffer(server);
    StepActivity activity;
    {
        StepActivity::Scope scope(activity);
        activity.BeginStep();
        // The peer reads nothing yet: the call hands everything over at once.
        EXPECT_EQ(server.Send(data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()));
        EXPECT_TRUE(activity.HasMoved());
        EXPECT_TRUE(server.HoldsOutput());
        ASSERT_EQ(activity.Waits().size(), 1u);
        EXPECT_EQ(activity.Waits()[0].events, static_cast<uint32_t>(POLLOUT));
        // A second send queues behind the first.
        EXPECT_EQ(server.Send("tail", 4), 4);
    }
    std::string got;
    std::thread reader([&] { got = ReadSome(client, data.size() + 4); });
    ASSERT_TRUE(Eventually([&] {
        StepActivity::Scope scope(activity);
        return activity.FlushOutput();
    }));
    reader.join();
    EXPECT_FALSE(activity.HoldsOutput());
    EXPECT_TRUE(got == data + "tail");
}

TEST_F(Loopback, HeldOutputIsBounded) {
    LimitSendBuffer(server);
    StepActivity activity;
    StepActivity::Scope scope(activity);
    std::string block(CStdSocket::kMaxHeldOutput, 'x');
    server.Send(block.data(), static_cast<int64_t>(block.size()));
    // The network took far less than a mebibyte of it.
    EXPECT_EQ(CatchSocketError([&] { server.Send(block.data(), 1 << 20); }).GetErrorCode(), 10055);
}

TEST_F(Loopback, ClosingWithHeldOutputHandsTheSocketToTheLingerSink) {
    static CStdSocket* s_Taken = nullptr;
    static StepActivity s_Holder;
    StepActivity::SetLingerSink([](CStdSocket& socket) {
        s_Taken = new CStdSocket;
        s_Taken->TakeOver(socket, s_Holder);
    });
    std::string data(4 << 20, 'y');
    LimitSendBuffer(server);
    {
        StepActivity activity;
        StepActivity::Scope scope(activity);
        server.Send(data.data(), static_cast<int64_t>(data.size()));
        server.Close();
    }
    StepActivity::SetLingerSink(nullptr);
    ASSERT_NE(s_Taken, nullptr);
    EXPECT_FALSE(server.IsOpen());
    std::string got;
    std::thread reader([&] { got = ReadSome(client, data.size() + 1); });
    ASSERT_TRUE(Eventually([&] { return s_Holder.FlushOutput(); }));
    delete s_Taken;
    reader.join();
    // Everything arrived, then the close.
    EXPECT_EQ(got.size(), data.size());
}

// ---- splicing -------------------------------------------------------------------

// Bytes spliced toward a peer that reads nothing wait in the target's pipe as
// held output: later sends queue behind them, and a close hands both, in
// order, to the linger sink.
TEST_F(Loopback, SplicedBytesAreHeldOutputThatKeepsItsPlaceAndMovesWithTheSocket) {
    static CStdSocket* s_Taken = nullptr;
    static StepActivity s_Holder;
    Listener second;
    CStdSocket reader;
    CStdSocket target;
    reader.Create(kLoopback, 0, CStdSocket::kStream);
    const int state = reader.Connect("127.0.0.1", second.port);
    second.AcceptInto(target);
    if (state == 0) {
        ASSERT_TRUE(Eventually([&] { return reader.IsConnected() == 1; }));
    }
    ASSERT_TRUE(target.CanSpliceFrom(server));
    LimitSendBuffer(target);

    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 11 + i / 3001);
    StepActivity activity;
    size_t written = 0;
    size_t spliced = 0;
    ASSERT_TRUE(Eventually([&] {
        const int64_t left = static_cast<int64_t>(data.size() - written);
        if (left > 0) written += static_cast<size_t>(client.Send(data.data() + written, std::min<int64_t>(left, 65536), true));
        StepActivity::Scope scope(activity);
        activity.BeginStep();
        const int32_t count = target.SpliceFrom(server, CStdSocket::kMaxSplice);
        if (count > 0) spliced += static_cast<size_t>(count);
        return target.HoldsOutput();
    }));
    EXPECT_LE(spliced, written);
    StepActivity::SetLingerSink([](CStdSocket& socket) {
        s_Taken = new CStdSocket;
        s_Taken->TakeOver(socket, s_Holder);
    });
    {
        StepActivity::Scope scope(activity);
        // Only a target that has drained is spliced to; a send waits behind the pipe.
        EXPECT_EQ(CatchSocketError([&] { target.SpliceFrom(server, CStdSocket::kMaxSplice); }).GetErrorCode(),
                  10022);
        EXPECT_EQ(target.Send("tail", 4), 4);
        target.Close();
    }
    StepActivity::SetLingerSink(nullptr);
    ASSERT_NE(s_Taken, nullptr);
    std::string got;
    std::thread receiver([&] { got = ReadSome(reader, spliced + 5); });
    ASSERT_TRUE(Eventually([&] { return s_Holder.FlushOutput(); }));
    delete s_Taken;
    receiver.join();
    // Everything spliced, then the tail, then the close.
    EXPECT_TRUE(got == data.substr(0, spliced) + "tail") << got.size() << " of " << spliced + 4;
}

// ---- sending straight from a file -------------------------------------------------

namespace {

// An open file of the given bytes, closed at the scope's end.
struct OpenFile {
    TempDir folder;
    int fd = -1;
    explicit OpenFile(const std::string& bytes) { fd = ::open(folder.Write("file", bytes).c_str(), O_RDONLY); }
    ~OpenFile() { ::close(fd); }
};

} // namespace

// The caller sends until the system finds the file's end: bytes appended
// meanwhile still go, and the end itself is an answer, not a failure.
TEST_F(Loopback, SendingFromAFileGoesOnToWhereverItsEndIs) {
    OpenFile file("0123456789");
    EXPECT_EQ(server.SendFile(file.fd, 4, 100), 6);
    EXPECT_EQ(server.SendFile(file.fd, 10, 100), CStdSocket::kFileEnded);
    EXPECT_EQ(server.SendFile(file.fd, 50, 100), CStdSocket::kFileEnded);
    EXPECT_EQ(ReadSome(client, 6), "456789");
}

// A peer that ends its own sending may still read: only a send the peer
// refuses tells that it has gone.
TEST_F(Loopback, SendingFromAFileReachesAPeerThatEndedItsSending) {
    OpenFile file("still read");
    ASSERT_EQ(::shutdown(client.GetHandle(), SHUT_WR), 0);
    ASSERT_TRUE(BytesArrive(server));
    EXPECT_EQ(server.SendFile(file.fd, 0, 100), 10);
    EXPECT_EQ(ReadSome(client, 10), "still read");
}

// The reset shows in the send, which answers -1; the run's next look must
// not count on its earlier one that found the connection open.
TEST_F(Loopback, AResetFoundBySendingFromAFileIsADropForTheRestOfTheRun) {
    // As in the daemon (CStdSocket::Startup): sendfile has no MSG_NOSIGNAL.
    platform::IgnoreBrokenPipeSignal();
    OpenFile file(std::string(1 << 20, 'f'));
    StepActivity activity;
    StepActivity::Scope scope(activity);
    activity.BeginStep();
    ASSERT_FALSE(server.IsConnectionDropped());
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(client.GetHandle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    client.Close();
    ASSERT_TRUE(BytesArrive(server));
    EXPECT_EQ(server.SendFile(file.fd, 0, 1 << 20), -1);
    activity.BeginStep(true);
    EXPECT_TRUE(server.IsConnectionDropped());
    EXPECT_FALSE(server.IsMarkedConnected());
}
