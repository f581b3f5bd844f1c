#include "server/CConnection.h"
#include "server/ConnectionParking.h"
#include "support/DescriptorRoom.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using Clock = ConnectionParking::Clock;
using namespace std::chrono_literals;

struct SocketPair {
    int ends[2] = {-1, -1};
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends); }
    ~SocketPair() {
        close(ends[0]);
        close(ends[1]);
    }
};

class ConnectionParkingTest : public ::testing::Test {
protected:
    CConnection* Make() {
        connections.push_back(std::make_unique<CConnection>(nullptr));
        parking.Register(connections.back()->id);
        return connections.back().get();
    }
    bool Park(CConnection* connection, std::vector<StepActivity::Wait> waits, Clock::duration wait) {
        return parking.Park(connection->id, connection, waits, Clock::now() + wait);
    }
    // Collects until `count` connections came back or `within` has passed.
    std::vector<CConnection*> CollectUntil(size_t count, Clock::duration within = 1s) {
        std::vector<CConnection*> woken;
        std::vector<uint64_t> listeners;
        const auto limit = Clock::now() + within;
        while (woken.size() < count && Clock::now() < limit) {
            parking.Interrupt();
            parking.Collect(woken, listeners);
        }
        return woken;
    }

    ConnectionParking parking;
    std::vector<std::unique_ptr<CConnection>> connections;
};

} // namespace

TEST_F(ConnectionParkingTest, AWakeUpBetweenTheStepAndTheParkIsNotLost) {
    CConnection* connection = Make();
    // The internal event arrives while the step still runs ...
    EXPECT_EQ(parking.Wake(connection->id), nullptr);
    // ... so the park that follows refuses: the connection goes on at once.
    EXPECT_FALSE(Park(connection, {}, 1h));
    EXPECT_EQ(parking.ParkedCount(), 0u);
    // The wake-up was used up: the next park holds.
    EXPECT_TRUE(Park(connection, {}, 1h));
    EXPECT_EQ(parking.Wake(connection->id), connection);
    EXPECT_EQ(parking.ParkedCount(), 0u);
}

TEST_F(ConnectionParkingTest, ADescriptorReadyBeforeTheParkFiresAtOnce) {
    SocketPair pair;
    CConnection* connection = Make();
    // The bytes arrive after the step found nothing and before it parked.
    ASSERT_EQ(write(pair.ends[1], "x", 1), 1);
    EXPECT_TRUE(Park(connection, {{pair.ends[0], POLLIN}}, 1h));
    EXPECT_EQ(CollectUntil(1), std::vector<CConnection*>{connection});
}

TEST_F(ConnectionParkingTest, AParkedConnectionComesBackOnceAndLateEventsAreIgnored) {
    SocketPair pair;
    CConnection* connection = Make();
    EXPECT_TRUE(Park(connection, {{pair.ends[0], POLLIN}}, 1h));
    EXPECT_EQ(parking.Wake(connection->id), connection);
    // Its descriptor fires after it went on: nothing comes back for it.
    ASSERT_EQ(write(pair.ends[1], "x", 1), 1);
    EXPECT_TRUE(CollectUntil(1).empty());
}

TEST_F(ConnectionParkingTest, AWakeUpForAConnectionThatIsGoneIsDropped) {
    CConnection* connection = Make();
    parking.Forget(connection->id);
    EXPECT_EQ(parking.Wake(connection->id), nullptr);
    EXPECT_TRUE(Park(connection, {}, 1h));
}

TEST_F(ConnectionParkingTest, DeadlinesComeBackInTheirOrder) {
    CConnection* late = Make();
    CConnection* early = Make();
    CConnection* middle = Make();
    CConnection* never = Make();
    // Taken before the first park: each deadline counts from its own park,
    // so none can come due less than its time after this.
    const auto started = Clock::now();
    EXPECT_TRUE(Park(late, {}, 60ms));
    EXPECT_TRUE(Park(early, {}, 20ms));
    EXPECT_TRUE(Park(middle, {}, 40ms));
    EXPECT_TRUE(Park(never, {}, 1h));
    std::vector<CConnection*> order;
    std::vector<uint64_t> listeners;
    while (order.size() < 3 && Clock::now() - started < 2s) parking.Collect(order, listeners);
    EXPECT_EQ(order, (std::vector<CConnection*>{early, middle, late}));
    EXPECT_GE(Clock::now() - started, 60ms);
    EXPECT_EQ(parking.ParkedCount(), 1u);
    EXPECT_EQ(parking.TakeAll(), std::vector<CConnection*>{never});
}

// A connection that parks again with a later deadline keeps the entry it
// had armed; when that falls due it stays parked until its own deadline.
// An earlier deadline counts at once, an entry that falls due while the
// connection is away is dropped, and a forgotten connection leaves none.
TEST_F(ConnectionParkingTest, EveryParkComesBackAtItsOwnDeadline) {
    CConnection* connection = Make();
    ASSERT_TRUE(Park(connection, {}, 20ms));
    ASSERT_EQ(parking.Wake(connection->id), connection);
    ASSERT_TRUE(Park(connection, {}, 1h));
    EXPECT_TRUE(CollectUntil(1, 150ms).empty());
    EXPECT_EQ(parking.ParkedCount(), 1u);

    ASSERT_EQ(parking.Wake(connection->id), connection);
    ASSERT_TRUE(Park(connection, {}, 20ms));
    EXPECT_EQ(CollectUntil(1, 5s), std::vector<CConnection*>{connection});

    ASSERT_TRUE(Park(connection, {}, 20ms));
    ASSERT_EQ(parking.Wake(connection->id), connection);
    EXPECT_TRUE(CollectUntil(1, 100ms).empty());
    ASSERT_TRUE(Park(connection, {}, 1h));
    EXPECT_TRUE(CollectUntil(1, 100ms).empty());
    ASSERT_EQ(parking.Wake(connection->id), connection);
    ASSERT_TRUE(Park(connection, {}, 20ms));
    EXPECT_EQ(CollectUntil(1, 5s), std::vector<CConnection*>{connection});

    ASSERT_TRUE(Park(connection, {}, 20ms));
    parking.Forget(connection->id);
    EXPECT_EQ(parking.ParkedCount(), 0u);
    EXPECT_TRUE(CollectUntil(1, 100ms).empty());
    EXPECT_TRUE(parking.TakeAll().empty());
}

// More connections become ready than one wait takes: they come back in the
// order their descriptors became ready, the rest at the next wait, whether
// their registration is kept between parks or armed once.
TEST_F(ConnectionParkingTest, ConnectionsComeBackInTheOrderTheyBecameReady) {
    const size_t count = ConnectionParking::kEventsPerWait + 8;
    if (!DescriptorRoom(2 * count + 64)) GTEST_SKIP() << DescriptorRoom::kTooLow;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<CConnection*> parked;
    for (size_t i = 0; i < count; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        parked.push_back(Make());
        ASSERT_TRUE(Park(parked.back(), {{pairs.back()->ends[0], POLLIN, i % 2 == 0}}, 1h));
    }
    // Ready in an order that is neither that of parking nor of the ids.
    std::vector<CConnection*> readied;
    for (size_t step = 0; step < count; ++step) {
        const size_t i = (step * 7 + 3) % count;
        ASSERT_EQ(write(pairs[i]->ends[1], "x", 1), 1);
        readied.push_back(parked[i]);
    }
    std::vector<CConnection*> order;
    std::vector<uint64_t> listeners;
    parking.Collect(order, listeners);
    EXPECT_EQ(order.size(), static_cast<size_t>(ConnectionParking::kEventsPerWait));
    while (order.size() < count) {
        const size_t before = order.size();
        parking.Collect(order, listeners);
        ASSERT_GT(order.size(), before);
    }
    EXPECT_EQ(order, readied);
}

TEST_F(ConnectionParkingTest, AnEarlierDeadlineInterruptsALongerWait) {
    CConnection* far = Make();
    CConnection* near = Make();
    EXPECT_TRUE(Park(far, {}, 1h));
    std::thread parker([&] {
        std::this_thread::sleep_for(20ms);
        Park(near, {}, 10ms);
    });
    std::vector<CConnection*> woken;
    std::vector<uint64_t> listeners;
    const auto started = Clock::now();
    while (woken.empty() && Clock::now() - started < 2s) parking.Collect(woken, listeners);
    parker.join();
    EXPECT_EQ(woken, std::vector<CConnection*>{near});
}

// A listener that can't be served (no descriptor free) is muted: it stays
// readable, yet the wait sleeps until the time its owner asked for instead
// of reporting it over and over.
TEST_F(ConnectionParkingTest, AMutedListenerIsNotReportedUntilWatchedAgain) {
    SocketPair pair;
    ASSERT_EQ(write(pair.ends[1], "x", 1), 1);
    parking.WatchListener(pair.ends[0], 7, false);
    std::vector<CConnection*> woken;
    std::vector<uint64_t> listeners;
    parking.Collect(woken, listeners);
    EXPECT_EQ(listeners, std::vector<uint64_t>{7});

    parking.MuteListener(pair.ends[0]);
    parking.WakeNoLaterThan(Clock::now() + 50ms);
    listeners.clear();
    const auto started = Clock::now();
    parking.Collect(woken, listeners);
    EXPECT_TRUE(listeners.empty());
    EXPECT_GE(Clock::now() - started, 40ms);

    parking.WatchListener(pair.ends[0], 7, false);
    parking.Collect(woken, listeners);
    EXPECT_EQ(listeners, std::vector<uint64_t>{7});
}

// A wake for reading that shows no hang-up tells the connection's next run
// that its socket is open, once; a wake by the peer's close does not.
TEST_F(ConnectionParkingTest, AWakeForReadingTellsTheNextRunWhetherThePeerIsThere) {
    SocketPair open, closing;
    CConnection* talking = Make();
    CConnection* leaving = Make();
    ASSERT_TRUE(Park(talking, {{open.ends[0], POLLIN}}, 1h));
    ASSERT_TRUE(Park(leaving, {{closing.ends[0], POLLIN}}, 1h));
    ASSERT_EQ(write(open.ends[1], "x", 1), 1);
    close(closing.ends[1]);
    closing.ends[1] = -1;
    EXPECT_EQ(CollectUntil(2).size(), 2u);

    talking->activity.BeginStep();
    EXPECT_FALSE(talking->activity.TakeConnectedAtWake(open.ends[1]));
    EXPECT_TRUE(talking->activity.TakeConnectedAtWake(open.ends[0]));
    EXPECT_FALSE(talking->activity.TakeConnectedAtWake(open.ends[0]));
    leaving->activity.BeginStep();
    EXPECT_FALSE(leaving->activity.TakeConnectedAtWake(closing.ends[0]));
    // A later run, begun by a deadline, knows nothing of the earlier wake.
    talking->activity.WokeConnected(open.ends[0]);
    talking->activity.BeginStep();
    talking->activity.BeginStep();
    EXPECT_FALSE(talking->activity.TakeConnectedAtWake(open.ends[0]));
}

// A park refused for edges that came while the connection was away tells
// its next run what a wake for reading would have: the socket is open when
// the edges were bytes on the descriptor it keeps registered; not when the
// peer closed, nor when they came on another socket of the connection and
// the one the park waits to read was not registered before.
TEST_F(ConnectionParkingTest, ARefusedParkTellsTheNextRunWhatItsEdgesShowed) {
    struct Case {
        const char* name;
        bool edgeOnOtherSocket;
        bool peerCloses;
        bool toldOpen;
    };
    for (const Case& c : {Case{"bytes on the kept socket", false, false, true},
                          Case{"the peer's close", false, true, false},
                          Case{"bytes on another socket", true, false, false}}) {
        SocketPair waited, other;
        SocketPair& edged = c.edgeOnOtherSocket ? other : waited;
        CConnection* connection = Make();
        ASSERT_TRUE(Park(connection, {{edged.ends[0], POLLIN, true}}, 1h)) << c.name;
        ASSERT_EQ(parking.Wake(connection->id), connection) << c.name;
        if (c.peerCloses) {
            close(edged.ends[1]);
            edged.ends[1] = -1;
        } else {
            ASSERT_EQ(write(edged.ends[1], "x", 1), 1);
        }
        ASSERT_TRUE(CollectUntil(1, 100ms).empty()) << c.name;
        EXPECT_FALSE(Park(connection, {{waited.ends[0], POLLIN, true}}, 1h)) << c.name;
        connection->activity.BeginStep();
        EXPECT_EQ(connection->activity.TakeConnectedAtWake(waited.ends[0]), c.toldOpen) << c.name;
    }
}

// A socket's descriptor stays registered from park to park: every new edge
// brings its connection back, one that came while the connection was away
// makes the next park refuse, and one the park does not wait for leaves it
// parked.
TEST_F(ConnectionParkingTest, AKeptDescriptorBringsItsConnectionBackOnEveryEdge) {
    SocketPair pair;
    CConnection* connection = Make();
    const StepActivity::Wait reading{pair.ends[0], POLLIN, true};
    char drained[8];
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(Park(connection, {reading}, 1h)) << round;
        ASSERT_EQ(write(pair.ends[1], "x", 1), 1);
        ASSERT_EQ(CollectUntil(1), std::vector<CConnection*>{connection}) << round;
        ASSERT_EQ(read(pair.ends[0], drained, sizeof drained), 1);
    }

    // Bytes that come while the step runs: the park refuses once.
    ASSERT_EQ(write(pair.ends[1], "y", 1), 1);
    EXPECT_TRUE(CollectUntil(1, 100ms).empty());
    EXPECT_FALSE(Park(connection, {reading}, 1h));
    ASSERT_EQ(read(pair.ends[0], drained, sizeof drained), 1);
    EXPECT_TRUE(Park(connection, {reading}, 1h));

    // Waiting to write as well, and then only to read again: the socket is
    // writable, which brings back only the park that waits for it.
    EXPECT_EQ(parking.Wake(connection->id), connection);
    ASSERT_TRUE(Park(connection, {{pair.ends[0], POLLOUT, true}}, 1h));
    ASSERT_EQ(CollectUntil(1), std::vector<CConnection*>{connection});
    ASSERT_TRUE(Park(connection, {reading}, 1h));
    EXPECT_TRUE(CollectUntil(1, 100ms).empty());
    ASSERT_EQ(write(pair.ends[1], "z", 1), 1);
    EXPECT_EQ(CollectUntil(1), std::vector<CConnection*>{connection});
}

// A relay parked for its far side watches its client only for the end of
// its sending: the client's bytes wait for the relay, its leaving does not.
TEST_F(ConnectionParkingTest, AConnectionWaitingForItsFarSideComesBackWhenItsClientEnds) {
    SocketPair far, client;
    CConnection* connection = Make();
    const std::vector<StepActivity::Wait> waits{{far.ends[0], POLLIN, true}, {client.ends[0], POLLRDHUP, true}};
    ASSERT_TRUE(Park(connection, waits, 1h));
    ASSERT_EQ(write(client.ends[1], "x", 1), 1);
    EXPECT_TRUE(CollectUntil(1, 100ms).empty());
    ASSERT_EQ(shutdown(client.ends[1], SHUT_WR), 0);
    EXPECT_EQ(CollectUntil(1), std::vector<CConnection*>{connection});
}

// The kernel forgets a closed descriptor; its number, handed out again, is
// registered anew even for the same connection.
TEST_F(ConnectionParkingTest, ADescriptorNumberThatComesBackIsRegisteredAnew) {
    CConnection* connection = Make();
    auto first = std::make_unique<SocketPair>();
    const int number = first->ends[0];
    ASSERT_TRUE(Park(connection, {{number, POLLIN, true}}, 1h));
    EXPECT_EQ(parking.Wake(connection->id), connection);
    ConnectionParking::DescriptorClosing(number);
    first.reset();
    SocketPair second;
    ASSERT_EQ(second.ends[0], number);
    ASSERT_TRUE(Park(connection, {{number, POLLIN, true}}, 1h));
    ASSERT_EQ(write(second.ends[1], "x", 1), 1);
    EXPECT_EQ(CollectUntil(1), std::vector<CConnection*>{connection});
}

namespace {

int g_Drains = 0;
// The connections each byte read by DrainAll names, by the byte's value.
std::vector<uint64_t> g_IdsByByte;

void DrainAll(int fd, std::vector<uint64_t>& wake) {
    ++g_Drains;
    unsigned char buffer[64];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        for (ssize_t i = 0; i < got; ++i)
            if (buffer[i] < g_IdsByByte.size()) wake.push_back(g_IdsByByte[buffer[i]]);
}

} // namespace

// News that came before a connection's readiness is taken in the same
// collection that brings the connection back, before the caller runs it;
// once read it is not reported again.
TEST_F(ConnectionParkingTest, ADrainedDescriptorIsTakenBeforeTheConnectionsOfItsWait) {
    SocketPair news, client;
    g_Drains = 0;
    g_IdsByByte.clear();
    ASSERT_TRUE(parking.WatchDrained(news.ends[0], &DrainAll));
    CConnection* connection = Make();
    ASSERT_TRUE(Park(connection, {{client.ends[0], POLLIN, true}}, 1h));

    ASSERT_EQ(write(news.ends[1], "n", 1), 1);
    ASSERT_EQ(write(client.ends[1], "x", 1), 1);
    std::vector<CConnection*> woken;
    std::vector<uint64_t> listeners;
    parking.Collect(woken, listeners);
    EXPECT_EQ(g_Drains, 1);
    ASSERT_EQ(woken, std::vector<CConnection*>{connection});

    parking.Interrupt();
    parking.Collect(woken, listeners);
    EXPECT_EQ(g_Drains, 1);

    parking.UnwatchDrained(news.ends[0]);
    ASSERT_EQ(write(news.ends[1], "n", 1), 1);
    parking.Interrupt();
    parking.Collect(woken, listeners);
    EXPECT_EQ(g_Drains, 1);
}

// A shared socket's input is for connections that wait on nothing of their
// own: the one parked comes back in the same collection, the one still
// stepping goes on at once instead of parking.
TEST_F(ConnectionParkingTest, ADrainWakesTheConnectionsItsInputWasFor) {
    SocketPair shared;
    g_Drains = 0;
    CConnection* parked = Make();
    CConnection* stepping = Make();
    CConnection* other = Make();
    g_IdsByByte = {parked->id, stepping->id};
    ASSERT_TRUE(parking.WatchDrained(shared.ends[0], &DrainAll));
    ASSERT_TRUE(Park(parked, {}, 1h));
    ASSERT_TRUE(Park(other, {}, 1h));

    const unsigned char bytes[] = {0, 1};
    ASSERT_EQ(write(shared.ends[1], bytes, sizeof bytes), 2);
    std::vector<CConnection*> woken;
    std::vector<uint64_t> listeners;
    parking.Collect(woken, listeners);
    EXPECT_EQ(g_Drains, 1);
    EXPECT_EQ(woken, std::vector<CConnection*>{parked});
    EXPECT_FALSE(Park(stepping, {}, 1h));
    EXPECT_EQ(parking.ParkedCount(), 1u); // the other one still waits
}
