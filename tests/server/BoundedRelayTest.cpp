#include "foundation/StepActivity.h"
#include "server/BoundedRelay.h"
#include "support/Eventually.h"
#include "support/LoopbackClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// A blocking client on one end, the server side's CStdSocket on the other.
struct Pair {
    int client = -1;
    CStdSocket server;
    ~Pair() {
        if (client >= 0) close(client);
    }
};

// Descriptors the process has open.
size_t OpenDescriptors() {
    size_t count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (readdir(folder)) ++count;
        closedir(folder);
    }
    return count;
}

// Closes with a reset instead of an orderly end.
void Reset(int& fd) {
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(fd);
    fd = -1;
}

std::string ReceiveExactly(int fd, size_t size) {
    std::string got;
    char chunk[65536];
    while (got.size() < size) {
        const ssize_t n = recv(fd, chunk, std::min(sizeof chunk, size - got.size()), 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

class BoundedRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener.Create(htonl(INADDR_LOOPBACK), 0, CStdSocket::kStream);
        listener.Listen();
        std::string address;
        listener.GetLocalAddress(address, port);
    }
    void Connect(Pair& pair) {
        pair.client = ConnectTo(port);
        ASSERT_GE(pair.client, 0);
        // A small receive buffer makes the target fill after a few pieces.
        int size = 16384;
        setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ASSERT_TRUE(Eventually([&] {
            try {
                return listener.Accept(pair.server) != 0 || pair.server.IsOpen();
            } catch (const CSocketError&) {
                return false;
            }
        }));
    }
    // One relay step as a worker runs it.
    BoundedRelay::Outcome Step(Pair& from, Pair& to, uint32_t& moved) {
        StepActivity::Scope scope(activity);
        activity.BeginStep();
        return BoundedRelay::Step(from.server, to.server, buffer, sizeof buffer, nullptr, moved);
    }
    // Steps until something other than an empty source: the outcome's name,
    // or the error code a step threw.
    std::string StepUntilSomething(Pair& from, Pair& to) {
        std::string seen;
        Eventually([&] {
            uint32_t moved = 0;
            try {
                switch (Step(from, to, moved)) {
                case BoundedRelay::Outcome::Nothing: return false;
                case BoundedRelay::Outcome::Moved: seen = "Moved"; break;
                case BoundedRelay::Outcome::Backpressure: seen = "Backpressure"; break;
                case BoundedRelay::Outcome::SourceClosed: seen = "SourceClosed"; break;
                case BoundedRelay::Outcome::TargetGone: seen = "TargetGone"; break;
                case BoundedRelay::Outcome::Stopped: seen = "Stopped"; break;
                case BoundedRelay::Outcome::Abandoned: seen = "Abandoned"; break;
                }
            } catch (const CSocketError& error) {
                seen = "error " + std::to_string(error.GetErrorCode());
            }
            return true;
        });
        return seen;
    }

    CStdSocket listener;
    uint16_t port = 0;
    StepActivity activity;
    char buffer[BoundedRelay::kPiece];
};

TEST_F(BoundedRelayTest, ASlowReaderStopsTheReadsUntilItsOutputHasDrainedAndGetsEveryByteInOrder) {
    Pair source, target;
    Connect(source);
    Connect(target);
    std::string data(8 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 5000);
    std::thread writer([&] {
        for (size_t sent = 0; sent < data.size();) {
            const ssize_t n = send(source.client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    });

    // Nobody reads the target: the relay soon stops reading the source.
    uint32_t moved = 0;
    size_t relayed = 0;
    BoundedRelay::Outcome outcome = BoundedRelay::Outcome::Nothing;
    ASSERT_TRUE(Eventually([&] {
        outcome = Step(source, target, moved);
        relayed += moved;
        return outcome == BoundedRelay::Outcome::Backpressure;
    }));
    // What waits for the slow reader outside the kernel's buffers of the
    // target pair (which the system grows as it likes) stays within a few
    // pieces, far below the data's size.
    int queued = 0;
    int unread = 0;
    ASSERT_EQ(ioctl(target.server.GetHandle(), SIOCOUTQ, &queued), 0);
    ASSERT_EQ(ioctl(target.client, FIONREAD, &unread), 0);
    EXPECT_LE(relayed, size_t(queued) + size_t(unread) + 4 * BoundedRelay::kPiece)
        << relayed << " relayed, " << queued << " queued to send, " << unread << " unread";
    EXPECT_TRUE(target.server.HoldsOutput());
    EXPECT_EQ(Step(source, target, moved), BoundedRelay::Outcome::Backpressure);

    std::string got;
    std::thread reader([&] {
        char chunk[65536];
        while (got.size() < data.size()) {
            const ssize_t n = recv(target.client, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            got.append(chunk, static_cast<size_t>(n));
        }
    });
    ASSERT_TRUE(Eventually([&] {
        {
            StepActivity::Scope scope(activity);
            if (!activity.FlushOutput()) return false;
        }
        Step(source, target, moved);
        relayed += moved;
        return relayed == data.size();
    }, std::chrono::seconds(60)));
    ASSERT_TRUE(Eventually([&] {
        StepActivity::Scope scope(activity);
        return activity.FlushOutput();
    }));
    reader.join();
    writer.join();
    EXPECT_TRUE(got == data);
}

TEST_F(BoundedRelayTest, ReportsAClosedSourceAndAHandlerThatStops) {
    Pair source, target;
    Connect(source);
    Connect(target);
    ASSERT_EQ(send(source.client, "abc", 3, 0), 3);
    uint32_t moved = 0;
    BoundedRelay::Outcome outcome = BoundedRelay::Outcome::Nothing;
    ASSERT_TRUE(Eventually([&] {
        StepActivity::Scope scope(activity);
        activity.BeginStep();
        outcome = BoundedRelay::Step(source.server, target.server, buffer, sizeof buffer,
                                     [](char*, uint32_t&) { return false; }, moved);
        return outcome != BoundedRelay::Outcome::Nothing;
    }));
    EXPECT_EQ(outcome, BoundedRelay::Outcome::Stopped);
    EXPECT_EQ(moved, 0u);
    close(source.client);
    source.client = -1;
    ASSERT_TRUE(Eventually([&] { return Step(source, target, moved) == BoundedRelay::Outcome::SourceClosed; }));
}

// A client that sends its request and shuts down its writing: the target
// sees the end, answers, and the answer still reaches the client.
TEST_F(BoundedRelayTest, AHalfCloseIsPassedOnAndTheOtherDirectionGoesOn) {
    Pair client, server;
    Connect(client);
    Connect(server);
    using Outcome = BoundedRelay::Outcome;
    ASSERT_EQ(send(client.client, "request", 7, 0), 7);
    ASSERT_EQ(shutdown(client.client, SHUT_WR), 0);
    uint32_t moved = 0;
    ASSERT_TRUE(Eventually([&] { return Step(client, server, moved) == Outcome::SourceClosed; }));
    EXPECT_FALSE(BoundedRelay::Over(Outcome::SourceClosed, Step(server, client, moved)));

    char got[64];
    size_t length = 0;
    for (ssize_t n; (n = recv(server.client, got + length, sizeof got - length, 0)) > 0;) length += static_cast<size_t>(n);
    EXPECT_EQ(std::string(got, length), "request"); // and then the end
    ASSERT_EQ(send(server.client, "answer", 6, 0), 6);
    close(server.client);
    server.client = -1;
    Outcome down = Outcome::Nothing;
    ASSERT_TRUE(Eventually([&] {
        down = Step(server, client, moved);
        return down == Outcome::SourceClosed;
    }));
    EXPECT_TRUE(BoundedRelay::Over(Outcome::SourceClosed, down));
    length = 0;
    for (ssize_t n; (n = recv(client.client, got + length, sizeof got - length, 0)) > 0;) length += static_cast<size_t>(n);
    EXPECT_EQ(std::string(got, length), "answer");
}

// However a relay ends, it ends as the copying relay did, and it leaves no
// descriptor behind: the pipes its pieces passed close with its sockets.
TEST_F(BoundedRelayTest, ARelayEndsOnACloseOrAResetAndLeavesNoDescriptorBehind) {
    enum class End { SourceCloses, SourceResets, TargetResets };
    const struct {
        End end;
        const char* seen;
    } cases[] = {
        {End::SourceCloses, "SourceClosed"},
        {End::SourceResets, "error 10054"},
        {End::TargetResets, "TargetGone"},
    };
    const std::string piece(8000, 'p');
    const size_t before = OpenDescriptors();
    for (const auto& c : cases) {
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(c.seen);
            Pair source, target;
            Connect(source);
            Connect(target);
            ASSERT_EQ(send(source.client, piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
            size_t relayed = 0;
            ASSERT_TRUE(Eventually([&] {
                uint32_t moved = 0;
                Step(source, target, moved);
                relayed += moved;
                return relayed == piece.size();
            }));
            ASSERT_EQ(ReceiveExactly(target.client, piece.size()), piece);
            switch (c.end) {
            case End::SourceCloses: close(std::exchange(source.client, -1)); break;
            case End::SourceResets: Reset(source.client); break;
            case End::TargetResets:
                Reset(target.client);
                ASSERT_EQ(send(source.client, "more", 4, 0), 4);
                break;
            }
            EXPECT_EQ(StepUntilSomething(source, target), c.seen);
            for (Pair* pair : {&source, &target}) {
                if (pair->client >= 0) close(std::exchange(pair->client, -1));
                pair->server.Close();
            }
            // Closed, not only destroyed: a connection may keep a closed socket.
            EXPECT_EQ(OpenDescriptors(), before);
        }
    }
}

// A source the relay does not read, because its end came or its target is
// full, is still looked at: once its connection is reset the relay ends,
// and until then a parked step is woken when it is.
TEST_F(BoundedRelayTest, ASourceNotReadEndsTheRelayOnceItsConnectionIsReset) {
    enum class Before { HalfClose, FillTarget };
    using Outcome = BoundedRelay::Outcome;
    for (const Before before : {Before::HalfClose, Before::FillTarget}) {
        SCOPED_TRACE(static_cast<int>(before));
        Pair source, target;
        Connect(source);
        Connect(target);
        const Outcome waiting = before == Before::HalfClose ? Outcome::SourceClosed : Outcome::Backpressure;
        if (before == Before::HalfClose) {
            ASSERT_EQ(shutdown(source.client, SHUT_WR), 0);
        } else {
            // The target's client reads nothing: pieces pile up until the target holds output.
            const std::string piece(65536, 'f');
            ASSERT_TRUE(Eventually([&] {
                send(source.client, piece.data(), piece.size(), MSG_DONTWAIT);
                uint32_t moved = 0;
                return Step(source, target, moved) == Outcome::Backpressure;
            }));
        }
        uint32_t moved = 0;
        ASSERT_TRUE(Eventually([&] { return Step(source, target, moved) == waiting; }));
        // The step after the one that found the end, as a worker runs it.
        ASSERT_EQ(Step(source, target, moved), waiting);
        const bool watched = std::any_of(activity.Waits().begin(), activity.Waits().end(),
                                         [&](const StepActivity::Wait& wait) { return wait.fd == source.server.GetHandle(); });
        EXPECT_TRUE(watched) << "the step that parks must wake when the source's connection ends";
        Reset(source.client);
        EXPECT_EQ(StepUntilSomething(source, target), "Abandoned");
        EXPECT_TRUE(BoundedRelay::Over(Outcome::Abandoned, Outcome::Nothing));
    }
}

// Both directions of the source have ended in order while its target is
// full: that is no reset, and what the source sent before its end is still
// relayed, to the last byte.
TEST_F(BoundedRelayTest, BytesBeforeAnOrderlyEndAreRelayedWhileTheTargetIsFull) {
    using Outcome = BoundedRelay::Outcome;
    Pair source, target;
    Connect(source);
    Connect(target);
    const std::string piece(65536, 'f');
    size_t sent = 0;
    ASSERT_TRUE(Eventually([&] {
        const ssize_t n = send(source.client, piece.data(), piece.size(), MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
        uint32_t moved = 0;
        return Step(source, target, moved) == Outcome::Backpressure;
    }));
    ASSERT_EQ(send(source.client, "tail", 4, 0), 4);
    sent += 4;
    ASSERT_EQ(shutdown(source.client, SHUT_WR), 0);
    source.server.ShutdownSending();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint32_t moved = 0;
    EXPECT_EQ(Step(source, target, moved), Outcome::Backpressure);

    std::thread reader([&] { EXPECT_EQ(ReceiveExactly(target.client, sent).size(), sent); });
    Outcome last = Outcome::Nothing;
    EXPECT_TRUE(Eventually([&] {
        StepActivity::Scope scope(activity);
        activity.BeginStep();
        target.server.FlushOutput();
        last = BoundedRelay::Step(source.server, target.server, buffer, sizeof buffer, nullptr, moved);
        return last == Outcome::SourceClosed || last == Outcome::Abandoned;
    }));
    reader.join();
    EXPECT_EQ(last, Outcome::SourceClosed);
}

// The silence is the system's own count of either stream's last byte, each
// way: bytes that keep coming, even unread, keep the relay; the step asks to
// be woken when the silence would reach the bound.
TEST_F(BoundedRelayTest, AHalfClosedRelayIsSilentOnlyWhenNoByteCameEitherWayForTheBound) {
    using namespace std::chrono;
    Pair client, server;
    Connect(client);
    Connect(server);
    ASSERT_EQ(shutdown(client.client, SHUT_WR), 0);
    const milliseconds bound(1500);
    {
        StepActivity::Scope scope(activity);
        activity.BeginStep();
        const auto before = StepActivity::Clock::now();
        EXPECT_FALSE(BoundedRelay::SilentFor(client.server, server.server, bound));
        const auto after = StepActivity::Clock::now();
        ASSERT_TRUE(activity.WakeTime());
        EXPECT_LE(*activity.WakeTime(), after + bound);
        EXPECT_GT(*activity.WakeTime(), before + bound / 2);
    }
    const auto until = steady_clock::now() + 2 * bound;
    while (steady_clock::now() < until) {
        ASSERT_EQ(send(server.client, "x", 1, 0), 1);
        EXPECT_FALSE(BoundedRelay::SilentFor(client.server, server.server, bound));
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(Eventually([&] { return BoundedRelay::SilentFor(client.server, server.server, bound); },
                           seconds(10)));
    // A stream the system can't tell about is never taken for silent.
    CStdSocket closed;
    EXPECT_FALSE(BoundedRelay::SilentFor(closed, server.server, milliseconds(0)));
}

// A splice stops in front of an urgent byte; the relay passes it as a
// receive does (the byte leaves the stream) and goes on with what follows.
TEST_F(BoundedRelayTest, AnUrgentByteDoesNotStallTheRelay) {
    Pair source, target;
    Connect(source);
    Connect(target);
    ASSERT_EQ(send(source.client, "ab", 2, 0), 2);
    ASSERT_EQ(send(source.client, "!", 1, MSG_OOB), 1);
    ASSERT_EQ(send(source.client, "cd", 2, 0), 2);
    size_t relayed = 0;
    ASSERT_TRUE(Eventually([&] {
        uint32_t moved = 0;
        Step(source, target, moved);
        relayed += moved;
        return relayed == 4;
    }));
    EXPECT_EQ(ReceiveExactly(target.client, 4), "abcd");
    // Plain bytes after it are spliced again.
    ASSERT_EQ(send(source.client, "ef", 2, 0), 2);
    ASSERT_TRUE(Eventually([&] {
        uint32_t moved = 0;
        Step(source, target, moved);
        return moved == 2;
    }));
    EXPECT_EQ(ReceiveExactly(target.client, 2), "ef");
}

} // namespace
