#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/ConnectionState.h"
#include "server/CServerFunktion.h"
#include "ServerFixture.h"
#include "support/DescriptorRoom.h"
#include "support/EchoService.h"
#include "support/LoopbackClient.h"
#include "platform/ProcessControl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

// A client job that runs a given number of steps, or throws on its first.
class CountingJob : public CServerFunktion {
public:
    explicit CountingJob(int stepsWanted, bool throwing = false) : wanted(stepsWanted), throws(throwing) {}
    int HandleConnection(CConnection*) override {
        if (throws) throw "kaputt";
        auto now = std::chrono::steady_clock::now();
        if (steps > 0) shortestGap = std::min(shortestGap, now - lastStep);
        lastStep = now;
        return ++steps < wanted ? 1 : 0;
    }
    void CleanUpConnectionParam(CConnection*) override { ++cleanedUp; }

    int wanted;
    bool throws;
    std::atomic<int> steps{0};
    std::atomic<int> cleanedUp{0};
    std::chrono::steady_clock::time_point lastStep;
    std::chrono::steady_clock::duration shortestGap = std::chrono::hours(1);
};

// A client job whose first step blocks until it is released (or its bound
// has passed: a minute unless given, longer than any wait of the tests for
// what it holds back).
class BlockingJob : public CServerFunktion {
public:
    explicit BlockingJob(std::chrono::seconds bound = std::chrono::seconds(60)) : limit(bound) {}
    int HandleConnection(CConnection*) override {
        std::unique_lock<std::mutex> hold(lock);
        entered = true;
        changed.notify_all();
        outlasted = !changed.wait_for(hold, limit, [this] { return released; });
        return 0;
    }
    void Release() {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        changed.notify_all();
    }
    // Still blocked: neither released nor past its bound.
    bool Blocks() {
        std::lock_guard<std::mutex> hold(lock);
        return entered && !released && !outlasted;
    }

    std::chrono::seconds limit;
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<bool> entered{false};
    bool released = false;
    bool outlasted = false;
};

// A job that waits for wakes from another thread: each wake is one step,
// whose end the test waits for.
class WokenJob : public CServerFunktion {
public:
    struct Record : ConnectionState {
        bool ShowsAllProgress() const override { return true; }
    };
    int HandleConnection(CConnection* connection) override {
        if (!connection->state) connection->state = std::make_unique<Record>();
        connection->activity.AwaitWake();
        std::lock_guard<std::mutex> hold(lock);
        id = connection->id;
        ++steps;
        stepped.notify_all();
        return 1;
    }
    // Waits (10 s at most) until the job has stepped more than `count` times.
    bool SteppedBeyond(int count) {
        std::unique_lock<std::mutex> hold(lock);
        return stepped.wait_for(hold, std::chrono::seconds(10), [&] { return steps > count; });
    }
    uint64_t Id() {
        std::lock_guard<std::mutex> hold(lock);
        return id;
    }

    std::mutex lock;
    std::condition_variable stepped;
    uint64_t id = 0;
    int steps = 0;
};

// A job that waits to read a pipe: each step looks once, and the job ends
// once it has read a byte. Its record tells whether its mark shows all
// progress.
class PipeReader : public CServerFunktion {
public:
    struct Record : ConnectionState {
        explicit Record(bool all) : showsAll(all) {}
        bool ShowsAllProgress() const override { return showsAll; }
        bool showsAll;
    };
    // Parked on the connection's timer, so that only the pipe wakes it
    // within the test.
    PipeReader(int readEnd, bool showsAll) : fd(readEnd), all(showsAll) { m_TimeoutsOnConnectionTimer = true; }
    int HandleConnection(CConnection* connection) override {
        if (!connection->state) connection->state = std::make_unique<Record>(all);
        ++steps;
        char byte = 0;
        if (read(fd, &byte, 1) == 1) return 0;
        connection->activity.Await(fd, POLLIN);
        return 1;
    }
    void CleanUpConnectionParam(CConnection*) override { ++cleanedUp; }

    int fd;
    bool all;
    std::atomic<int> steps{0};
    std::atomic<int> cleanedUp{0};
};

// A job whose every step gets on (its record's mark moves) until it is told
// to end: it never parks, so the queue never runs dry while it lives.
class AlwaysGetsOn : public CServerFunktion {
public:
    struct Record : ConnectionState {
        int64_t ProgressMark() const override { return mark; }
        int64_t mark = 0;
    };
    int HandleConnection(CConnection* connection) override {
        if (!connection->state) connection->state = std::make_unique<Record>();
        ++static_cast<Record*>(connection->state.get())->mark;
        ++steps;
        // A slice of a long command: the worker goes to what is ready.
        if (yields) connection->activity.YieldWorker();
        return ending ? 0 : 1;
    }
    void CleanUpConnectionParam(CConnection*) override { ++cleanedUp; }

    bool yields = false;
    std::atomic<bool> ending{false};
    std::atomic<int> steps{0};
    std::atomic<int> cleanedUp{0};
};

// An echo service that notes how many connections it had made when the
// first of them stepped.
class AcceptNoting : public EchoService {
public:
    CConnection* CreateConnection() override {
        ++made;
        return EchoService::CreateConnection();
    }
    int HandleConnection(CConnection* connection) override {
        int none = -1;
        madeAtFirstStep.compare_exchange_strong(none, made.load());
        return EchoService::HandleConnection(connection);
    }

    std::atomic<int> made{0};
    std::atomic<int> madeAtFirstStep{-1};
};

// Clients waiting in a listener's accept queue, as the kernel counts them.
int WaitingClients(int listener) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
    return static_cast<int>(info.tcpi_unacked);
}

} // namespace

class CServerTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        CStdSocket::Startup();
    }
    void TearDown() override {
        CStdSocket::Cleanup();
        ServerFixture::TearDown();
    }
};

TEST_F(CServerTest, ManyConcurrentClientsAreServedWhileOthersKeepGoing) {
    EchoService echo, other;
    CServer server(4);
    server.AddFunktion(&echo);
    server.AddFunktion(&other);
    server.Start();

    constexpr int kClients = 60;
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            int fd = ConnectTo(echo.port);
            std::string text = "client " + std::to_string(i) + std::string(i * 50, 'x');
            for (int round = 0; round < 3 && fd >= 0; ++round)
                if (Exchange(fd, text) == text && round == 2) ++answered;
            close(fd);
        });
    }
    // The second service answers while the first is busy with its crowd.
    int fd = ConnectTo(other.port);
    EXPECT_EQ(Exchange(fd, "still here"), "still here");
    close(fd);
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered, kClients);
    ASSERT_TRUE(WaitFor([&] { return echo.cleanedUp == kClients; }));
    EXPECT_TRUE(server.Stop());
    EXPECT_EQ(g_ConnectionCount, 0);
}

// Clients that wait to be accepted have been ready as long as those a wait
// wakes: one wake of the listener takes them all, up to the bound, before
// any of them steps, and the rest at the next wake; every one is served.
TEST_F(CServerTest, OneWakeOfAListenerAcceptsEveryWaitingClientUpToTheBound) {
    const int clients = CServer::kAcceptsPerWake + 8;
    // Each client takes two descriptors, its own and the accepted one.
    if (!DescriptorRoom(2 * clients + 64)) GTEST_SKIP() << DescriptorRoom::kTooLow;
    AcceptNoting service;
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        fds.push_back(ConnectTo(service.port));
        ASSERT_GE(fds.back(), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return WaitingClients(service.GetSocket()->GetHandle()) == clients; }));
    CServer server(1);
    server.AddFunktion(&service);
    server.Start();
    ASSERT_TRUE(WaitFor([&] { return service.made == clients; }));
    EXPECT_EQ(service.madeAtFirstStep, CServer::kAcceptsPerWake);
    int answered = 0;
    for (int fd : fds) answered += Exchange(fd, "here") == "here" ? 1 : 0;
    EXPECT_EQ(answered, clients);
    for (int fd : fds) close(fd);
    EXPECT_TRUE(WaitFor([&] { return service.cleanedUp == clients; }));
    EXPECT_TRUE(server.Stop());
    EXPECT_EQ(g_ConnectionCount, 0);
}

// Connections that always get on keep the queue from running dry; a client
// that connects meanwhile, and a parked connection whose input arrives, are
// still taken in and served in their turn.
TEST_F(CServerTest, ReadyConnectionsAreServedWhileOthersNeverLetTheQueueRunDry) {
    AlwaysGetsOn busy;
    EchoService echo;
    CServer server(1);
    server.AddFunktion(&echo);
    server.Start();
    const int parkedFd = ConnectTo(echo.port);
    ASSERT_EQ(Exchange(parkedFd, "parks"), "parks");
    constexpr int kBusy = 4;
    for (int i = 0; i < kBusy; ++i) server.QueueJob(&busy, "busy");
    ASSERT_TRUE(WaitFor([&] { return busy.steps > 10 * CServer::kStepsInARow * kBusy; }));
    EXPECT_EQ(Exchange(parkedFd, "woken"), "woken");
    const int newFd = ConnectTo(echo.port);
    EXPECT_EQ(Exchange(newFd, "taken in"), "taken in");
    busy.ending = true;
    EXPECT_TRUE(WaitFor([&] { return busy.cleanedUp == kBusy; }));
    close(parkedFd);
    close(newFd);
    EXPECT_TRUE(WaitFor([&] { return echo.cleanedUp == 2; }));
    EXPECT_TRUE(server.Stop());
}

TEST_F(CServerTest, JobsAreSteppedUntilDoneAndCleanedUpOnce) {
    CountingJob job(5), failing(1, true);
    CServer server(2);
    server.AddFunktion(&job);
    server.Start();
    server.QueueJob(&job, "Fetch Mail");
    server.QueueJob(&failing, "Send Mail");
    ASSERT_TRUE(WaitFor([&] { return job.cleanedUp == 1 && failing.cleanedUp == 1; }));
    EXPECT_EQ(job.steps, 5);
    EXPECT_TRUE(WaitForLog("Fehler: 'kaputt' aufgetreten."));
    server.Stop();
    EXPECT_EQ(g_ConnectionCount, 0);
}

TEST_F(CServerTest, StopCleansUpWhatIsStillQueued) {
    CountingJob endless(1 << 30);
    CServer server(1);
    server.AddFunktion(&endless);
    server.Start();
    for (int i = 0; i < 5; ++i) server.QueueJob(&endless, "Send News");
    ASSERT_TRUE(WaitFor([&] { return endless.steps > 20; }));
    EXPECT_TRUE(server.Stop());
    EXPECT_EQ(endless.cleanedUp, 5);
    EXPECT_EQ(server.QueueLength(), 0u);
    EXPECT_EQ(g_ConnectionCount, 0);
    EXPECT_TRUE(server.Stop()); // a second stop changes nothing
    EXPECT_EQ(endless.cleanedUp, 5);
}

// Connections that gave their worker back wait beside the ready queue: a
// stop frees them, and one that ends later is freed once.
TEST_F(CServerTest, ConnectionsThatGiveTheirWorkerBackAreFreedOnceAtTheEndAndAtAStop) {
    AlwaysGetsOn slicing, ending;
    slicing.yields = ending.yields = true;
    CServer server(1);
    server.AddFunktion(&slicing);
    server.Start();
    for (int i = 0; i < 3; ++i) server.QueueJob(&slicing, "slices");
    server.QueueJob(&ending, "slices that end");
    ASSERT_TRUE(WaitFor([&] { return slicing.steps > 60 && ending.steps > 5; }));
    ending.ending = true;
    ASSERT_TRUE(WaitFor([&] { return ending.cleanedUp == 1; }));
    EXPECT_TRUE(server.Stop());
    EXPECT_EQ(slicing.cleanedUp, 3);
    EXPECT_EQ(ending.cleanedUp, 1);
    EXPECT_EQ(server.QueueLength(), 0u);
    EXPECT_EQ(g_ConnectionCount, 0);
}

// Many connections that give their worker back between slices (sessions
// searching their mail): input that comes during a slice is served before
// the next slice, of whichever connection, not behind one of each of them.
// A slice itself writes the input, so that what is counted is the engine's
// order, not how soon a client thread gets a processor.
TEST_F(CServerTest, InputThatComesDuringASliceIsServedBeforeTheNextSlice) {
    struct WritingSlices : AlwaysGetsOn {
        int HandleConnection(CConnection* connection) override {
            const int result = AlwaysGetsOn::HandleConnection(connection);
            if (writeNext.exchange(false)) {
                stepsAtWrite = steps.load();
                EXPECT_EQ(write(writeFd, "x", 1), 1);
            }
            return result;
        }
        int writeFd = -1;
        std::atomic<bool> writeNext{false};
        std::atomic<int> stepsAtWrite{0};
    };
    // Reads each byte, noting how many slices had run by then.
    struct Reader : CServerFunktion {
        Reader(int readEnd, WritingSlices& slices) : fd(readEnd), slicing(slices) { m_TimeoutsOnConnectionTimer = true; }
        int HandleConnection(CConnection* connection) override {
            char byte = 0;
            if (read(fd, &byte, 1) == 1) {
                slicesBetween = std::max(slicesBetween.load(), slicing.steps - slicing.stepsAtWrite);
                ++bytes;
            }
            connection->activity.Await(fd, POLLIN);
            return 1;
        }
        int fd;
        WritingSlices& slicing;
        std::atomic<int> bytes{0};
        std::atomic<int> slicesBetween{0};
    };
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_NONBLOCK), 0);
    WritingSlices slicing;
    slicing.yields = true;
    slicing.writeFd = pipeFds[1];
    Reader reader(pipeFds[0], slicing);
    CServer server(1);
    server.AddFunktion(&slicing);
    server.Start();
    server.QueueJob(&reader, "reader");
    constexpr int kSlicing = 20;
    for (int i = 0; i < kSlicing; ++i) server.QueueJob(&slicing, "slices");
    ASSERT_TRUE(WaitFor([&] { return slicing.steps > 10 * kSlicing; }));
    for (int round = 1; round <= 50; ++round) {
        slicing.writeNext = true;
        ASSERT_TRUE(WaitFor([&] { return reader.bytes == round; }));
    }
    EXPECT_EQ(reader.slicesBetween, 0);
    slicing.ending = true;
    EXPECT_TRUE(WaitFor([&] { return slicing.cleanedUp == kSlicing; }));
    EXPECT_TRUE(server.Stop());
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// Connections that are always ready never leave the slices alone in the
// queue: the slices still get their turn, one at least in every few takes.
TEST_F(CServerTest, SlicesGoOnBesideConnectionsThatAreAlwaysReady) {
    AlwaysGetsOn busy, slicing;
    slicing.yields = true;
    CServer server(1);
    server.AddFunktion(&busy);
    server.Start();
    constexpr int kBusy = 4;
    for (int i = 0; i < kBusy; ++i) server.QueueJob(&busy, "busy");
    server.QueueJob(&slicing, "slices");
    ASSERT_TRUE(WaitFor([&] { return slicing.steps > 100; }));
    const int busyBefore = busy.steps, slicesBefore = slicing.steps;
    ASSERT_TRUE(WaitFor([&] { return slicing.steps > slicesBefore + 100; }));
    // Each take of a busy connection runs it kStepsInARow steps in a row.
    const int takesPerSlice = (busy.steps - busyBefore) / CServer::kStepsInARow / (slicing.steps - slicesBefore);
    EXPECT_LE(takesPerSlice, CServer::kShortTakesPerSlice);
    busy.ending = slicing.ending = true;
    EXPECT_TRUE(WaitFor([&] { return busy.cleanedUp == kBusy && slicing.cleanedUp == 1; }));
    EXPECT_TRUE(server.Stop());
}

TEST_F(CServerTest, RequeuedConnectionsArePacedNotTheWorker) {
    // Two endless jobs on one worker: neither starves the other, and no
    // connection is stepped again before the pause has passed.
    CountingJob first(1 << 30), second(1 << 30);
    CServer server(1);
    server.AddFunktion(&first);
    server.Start();
    server.QueueJob(&first, "a");
    server.QueueJob(&second, "b");
    EXPECT_TRUE(WaitFor([&] { return first.steps > 20 && second.steps > 20; }));
    server.Stop();
    EXPECT_GE(first.shortestGap, CServer::kStepPause);
    EXPECT_GE(second.shortestGap, CServer::kStepPause);
}

// On one processor no sleeping worker is woken for queued work while a
// short step runs; steps that block, also in the worker that led the wait
// on the sockets, must still not hold back what is queued behind them,
// however much is queued and whether it came before or during the block.
TEST_F(CServerTest, StepsThatBlockDoNotHoldBackTheQueueOnOneProcessor) {
    ASSERT_TRUE(platform::BindToFirstProcessor());
    BlockingJob first, second;
    CountingJob other(3);
    CServer server(3);
    server.AddFunktion(&other);
    server.Start();
    server.QueueJob(&other, "before");
    server.QueueJob(&first, "blocks");
    ASSERT_TRUE(WaitFor([&] { return first.entered.load(); }));
    server.QueueJob(&second, "blocks too");
    ASSERT_TRUE(WaitFor([&] { return second.entered.load(); }));
    for (int queued = 0; queued < 5; ++queued) server.QueueJob(&other, "goes on");
    EXPECT_TRUE(WaitFor([&] { return other.cleanedUp == 6; }));
    first.Release();
    second.Release();
    server.Stop();
    EXPECT_EQ(g_ConnectionCount, 0);
}

// A slice ends within its budget, but one may stall all the same (a disk
// that does not answer): on one processor it then turns long like any step,
// and what is queued meanwhile is served while it blocks.
TEST_F(CServerTest, ASliceThatStallsDoesNotHoldBackTheQueueOnOneProcessor) {
    ASSERT_TRUE(platform::BindToFirstProcessor());
    struct StallingSlices : AlwaysGetsOn {
        int HandleConnection(CConnection* connection) override {
            const int result = AlwaysGetsOn::HandleConnection(connection);
            if (steps == 20) stall.HandleConnection(connection);
            return result;
        }
        BlockingJob stall;
    };
    StallingSlices slicing;
    slicing.yields = true;
    CountingJob other(3);
    CServer server(3);
    server.AddFunktion(&other);
    server.Start();
    server.QueueJob(&slicing, "slices");
    ASSERT_TRUE(WaitFor([&] { return slicing.stall.entered.load(); }));
    for (int queued = 0; queued < 3; ++queued) server.QueueJob(&other, "queued");
    EXPECT_TRUE(WaitFor([&] { return other.cleanedUp == 3; }));
    EXPECT_TRUE(slicing.stall.Blocks());
    slicing.stall.Release();
    slicing.ending = true;
    EXPECT_TRUE(WaitFor([&] { return slicing.cleanedUp == 1; }));
    server.Stop();
    EXPECT_EQ(g_ConnectionCount, 0);
}

// On one processor, work queued by a short step that then blocks, while
// every other worker is in a blocking step or waits on the sockets: once
// the step has turned long, the worker that waits on the sockets takes it,
// not the next wake of that wait (half a second at most when nothing else
// comes). Each round waits for the one before, so rounds that each waited
// for that wake would leave the first step's bound passed long before the last.
TEST_F(CServerTest, WorkQueuedByAStepThatThenBlocksIsTakenByTheWorkerOnTheSockets) {
    ASSERT_TRUE(platform::BindToFirstProcessor());
    struct QueuesThenWaits : CServerFunktion {
        int HandleConnection(CConnection*) override {
            const int before = queued.steps;
            server->QueueJob(&queued, "queued by the step");
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (queued.steps == before && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++ended;
            return 0;
        }
        CServer* server = nullptr;
        CountingJob queued{1};
        std::atomic<int> ended{0};
    };
    BlockingJob first(std::chrono::seconds(10));
    QueuesThenWaits queuing;
    CServer server(3);
    queuing.server = &server;
    server.AddFunktion(&first);
    server.Start();
    server.QueueJob(&first, "blocks");
    ASSERT_TRUE(WaitFor([&] { return first.entered.load(); }));
    constexpr int kRounds = 60;
    for (int round = 1; round <= kRounds; ++round) {
        server.QueueJob(&queuing, "queues, then waits");
        ASSERT_TRUE(WaitFor([&] { return queuing.ended == round; }));
    }
    EXPECT_EQ(queuing.queued.cleanedUp, kRounds);
    EXPECT_TRUE(first.Blocks());
    first.Release();
    EXPECT_TRUE(server.Stop());
}

// While one worker's step blocks, whatever becomes ready is served at once by
// the idle worker: a parked connection's input, a client that connects, a
// wake from another thread. Each of many rounds waits for the one before, so
// a look at the sockets only every few tens of milliseconds would leave the
// step's bound passed long before the last round.
TEST_F(CServerTest, WhileAStepBlocksWhatBecomesReadyIsServedAtOnce) {
    ASSERT_TRUE(platform::BindToFirstProcessor());
    constexpr int kRounds = 400;
    EchoService echo;
    WokenJob woken;
    CServer server(2);
    server.AddFunktion(&echo);
    server.Start();
    server.QueueJob(&woken, "woken");
    ASSERT_TRUE(woken.SteppedBeyond(0));
    const int kept = ConnectTo(echo.port);
    ASSERT_EQ(Exchange(kept, "kept"), "kept");
    const std::vector<std::pair<const char*, std::function<bool(int)>>> readiness = {
        {"input on a kept connection", [&](int) { return Exchange(kept, "again") == "again"; }},
        {"a client that connects",
         [&](int) {
             const int fd = ConnectTo(echo.port);
             const bool answered = Exchange(fd, "new") == "new";
             close(fd);
             return answered;
         }},
        {"a wake from another thread",
         [&](int round) {
             CServer::WakeFromAnyThread(woken.Id());
             return woken.SteppedBeyond(round + 1);
         }},
    };
    // Each blocking step's job outlives the server: its worker may still be
    // leaving the step when the next round starts.
    std::list<BlockingJob> blockers;
    for (const auto& [what, becomeReady] : readiness) {
        SCOPED_TRACE(what);
        BlockingJob& blocking = blockers.emplace_back(std::chrono::seconds(10));
        server.QueueJob(&blocking, "blocks");
        ASSERT_TRUE(WaitFor([&] { return blocking.entered.load(); }));
        int served = 0;
        while (served < kRounds && blocking.Blocks() && becomeReady(served)) ++served;
        EXPECT_EQ(served, kRounds);
        EXPECT_TRUE(blocking.Blocks());
        blocking.Release();
    }
    close(kept);
    EXPECT_TRUE(server.Stop());
    EXPECT_EQ(g_ConnectionCount, 0);
}

// A step that finds nothing parks after a second look, or at once when its
// record's mark shows all progress; either way the pipe's byte wakes it.
TEST_F(CServerTest, AQuietStepParksAfterASecondLookUnlessItsMarkShowsAll) {
    for (const bool showsAll : {false, true}) {
        SCOPED_TRACE(showsAll ? "mark shows all" : "mark does not");
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
        PipeReader reader(ends[0], showsAll);
        CServer server(1);
        server.AddFunktion(&reader);
        server.Start();
        // The first step runs as a new record: that counts as getting on.
        server.QueueJob(&reader, "reads");
        const int quietSteps = showsAll ? 1 : 2;
        ASSERT_TRUE(WaitFor([&] { return server.ParkedCount() == 1; }));
        EXPECT_EQ(reader.steps, 1 + quietSteps);
        ASSERT_EQ(write(ends[1], "x", 1), 1);
        EXPECT_TRUE(WaitFor([&] { return reader.cleanedUp == 1; }));
        server.Stop();
        close(ends[0]);
        close(ends[1]);
    }
}

TEST_F(CServerTest, WithoutServicesTheServerAsksForAStop) {
    CServer server(1);
    server.Start();
    ASSERT_TRUE(WaitFor([&] { return server.IsStopRequested(); }));
    server.Stop();
    EXPECT_TRUE(WaitForLog("No Server-function available, request to shut down."));
    std::string log = ServerLog();
    EXPECT_EQ(log.find("No Server-function"), log.rfind("No Server-function"));
}

TEST_F(CServerTest, RequestsAndMailSessions) {
    CServer server(1);
    server.RequestMailJob(0);
    EXPECT_TRUE(server.IsMailSendPending());
    EXPECT_FALSE(server.IsMailFetchPending());
    server.RequestMailJob(1);
    EXPECT_TRUE(server.IsMailFetchPending());
    server.RequestNewsJob(7);
    EXPECT_TRUE(server.IsNewsSendPending());
    EXPECT_FALSE(server.IsNewsFetchPending());
    server.AddMailSession();
    server.AddMailSession();
    server.RemoveMailSession();
    EXPECT_EQ(server.GetMailSessionCount(), 1);
    EXPECT_TRUE(server.Stop()); // never started: returns at once
}

namespace {

// A job whose steps take between nothing and a few milliseconds of the
// processor, so that steps keep turning long beside others that stay
// short; some get on (stepped again in a row), some wait a moment on their
// deadline, and the connection ends after a given number of steps.
class MixedLengthSteps : public CServerFunktion {
public:
    struct Record : ConnectionState {
        int64_t ProgressMark() const override { return mark; }
        int64_t mark = 0;
        int steps = 0;
        unsigned seed = 0;
    };
    explicit MixedLengthSteps(int stepsEach) : each(stepsEach) {}
    int HandleConnection(CConnection* connection) override {
        if (!connection->state) {
            auto record = std::make_unique<Record>();
            record->seed = static_cast<unsigned>(connection->id * 2654435761u);
            connection->state = std::move(record);
        }
        auto& record = *static_cast<Record*>(connection->state.get());
        record.seed = record.seed * 1103515245u + 12345u;
        const unsigned pick = (record.seed >> 16) % 100;
        // Mostly well below the short step's bound, now and then above it.
        const auto cost = std::chrono::microseconds(pick < 80 ? pick * 10 : 1500 + pick * 30);
        const auto until = std::chrono::steady_clock::now() + cost;
        while (std::chrono::steady_clock::now() < until) {
        }
        ++steps;
        if (++record.steps >= each) return 0;
        if (pick % 3 == 0) ++record.mark;
        else if (pick % 3 == 1)
            connection->activity.WakeAt(StepActivity::Now() + std::chrono::microseconds(300));
        return 1;
    }
    void CleanUpConnectionParam(CConnection*) override { ++cleanedUp; }

    int each;
    std::atomic<int> steps{0};
    std::atomic<int> cleanedUp{0};
};

// Binds the calling thread (and the threads it starts) to two processors
// of the machine while it lives (an earlier test may have bound it to one);
// false when the machine lends it fewer than two.
class TwoProcessors {
public:
    TwoProcessors() {
        sched_getaffinity(0, sizeof before, &before);
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        for (int first = 0; first + 1 < online && !bound; ++first) {
            cpu_set_t two;
            CPU_ZERO(&two);
            CPU_SET(first, &two);
            CPU_SET(first + 1, &two);
            bound = sched_setaffinity(0, sizeof two, &two) == 0;
        }
    }
    ~TwoProcessors() { sched_setaffinity(0, sizeof before, &before); }
    bool bound = false;

private:
    cpu_set_t before{};
};

} // namespace

// The engine's rule under load on two processors: steps short and long,
// kept connections, new clients, wakes from other threads and jobs queued
// from outside all at once. Everything is served and the server stops
// clean (run under ThreadSanitizer, this covers the queue's bookkeeping).
TEST_F(CServerTest, MixedShortAndLongStepsOnTwoProcessorsServeEverything) {
    TwoProcessors processors;
    if (!processors.bound) GTEST_SKIP() << "fewer than two processors";
    constexpr int kJobs = 40;
    constexpr int kClients = 6;
    constexpr int kRounds = 60;
    constexpr int kWakes = 300;
    EchoService echo;
    MixedLengthSteps mixed(30);
    WokenJob woken;
    CServer server(5);
    server.AddFunktion(&echo);
    server.Start();
    server.QueueJob(&woken, "woken");
    ASSERT_TRUE(woken.SteppedBeyond(0));
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kJobs; ++i) {
            server.QueueJob(&mixed, "mixed");
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    threads.emplace_back([&] {
        for (int round = 0; round < kWakes; ++round) {
            CServer::WakeFromAnyThread(woken.Id());
            if (!woken.SteppedBeyond(round + 1)) return;
        }
    });
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            int fd = ConnectTo(echo.port);
            for (int round = 0; round < kRounds; ++round) {
                // Every tenth round comes from a new client.
                if (round % 10 == 9) {
                    close(fd);
                    fd = ConnectTo(echo.port);
                }
                const std::string text = std::to_string(c) + ":" + std::to_string(round);
                if (Exchange(fd, text) == text) ++answered;
            }
            close(fd);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered, kClients * kRounds);
    EXPECT_TRUE(woken.SteppedBeyond(kWakes));
    EXPECT_TRUE(WaitFor([&] { return mixed.cleanedUp == kJobs; }));
    EXPECT_EQ(mixed.steps, kJobs * 30);
    EXPECT_TRUE(server.Stop());
    EXPECT_EQ(g_ConnectionCount, 0);
}
