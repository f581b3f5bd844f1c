#include "services/CDnsBaseFunktion.h"
#include "services/DnsUpstream.h"
#include "services/DnsUpstreamQuery.h"
#include "support/DescriptorRoom.h"
#include "support/RepeatableRandom.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kGenerousMs = 10000;

// A stub upstream server on a loopback address and a port of its own.
class StubServer {
public:
    explicit StubServer(const char* address, uint16_t port = 0) : address_(address) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        inet_pton(AF_INET, address, &local.sin_addr);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~StubServer() { close(fd_); }
    uint16_t Port() const { return port_; }
    const std::string& Address() const { return address_; }

    // The next query and where it came from; empty after the generous limit.
    std::optional<std::pair<Bytes, sockaddr_in>> Receive() {
        pollfd wait{fd_, POLLIN, 0};
        if (poll(&wait, 1, kGenerousMs) != 1) return std::nullopt;
        Bytes data(512);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) return std::nullopt;
        data.resize(static_cast<size_t>(got));
        return std::make_pair(data, from);
    }
    void Send(const Bytes& data, const sockaddr_in& to) {
        ASSERT_EQ(sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(data.size()));
    }

private:
    std::string address_;
    int fd_ = -1;
    uint16_t port_ = 0;
};

Bytes Message(uint16_t id, uint8_t flags, const std::string& name, uint16_t type) {
    Bytes m(12, 0);
    dns::Write16(m.data(), id);
    m[2] = flags;
    dns::Write16(m.data() + 4, 1);
    EXPECT_TRUE(CDnsBaseFunktion::EncodeName(name, m));
    m.insert(m.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
    return m;
}

// A response with one A record whose last byte is `mark`, to tell answers apart.
Bytes Response(uint16_t id, const std::string& name, uint16_t type, uint8_t mark, bool responseBit = true) {
    Bytes m = Message(id, responseBit ? 0x81 : 0x01, name, type);
    dns::Write16(m.data() + 6, 1);
    m.insert(m.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, mark});
    return m;
}

// The steady clock stands still but when the test moves it on, so a
// socket's age is what the test made it, however slow the machine.
class StoppedClock {
public:
    StoppedClock() {
        Now() = std::chrono::steady_clock::now();
        platform::SetSteadyClockSource(&Read);
    }
    ~StoppedClock() { platform::SetSteadyClockSource(nullptr); }
    StoppedClock(const StoppedClock&) = delete;
    StoppedClock& operator=(const StoppedClock&) = delete;

    void Advance(std::chrono::steady_clock::duration by) { Now() = Now().load() + by; }

private:
    static std::atomic<std::chrono::steady_clock::time_point>& Now() {
        static std::atomic<std::chrono::steady_clock::time_point> now{};
        return now;
    }
    static std::chrono::steady_clock::time_point Read() { return Now().load(); }
};

// A query for `name`, sent to the server on 127.0.0.1; nothing when the
// upstream refuses it.
std::optional<uint16_t> SendQuery(DnsUpstreamQuery& query, const std::string& name) {
    Bytes message = Message(0, 0x01, name, dns::kTypeA);
    return query.Send(message, {"127.0.0.1"}, "127.0.0.1", {});
}

std::unique_ptr<DnsUpstreamQuery> NewQuery(DnsUpstream& upstream, uint64_t connection, const std::string& name) {
    return std::make_unique<DnsUpstreamQuery>(upstream, connection,
                                              DnsUpstream::Question{name, dns::kTypeA, dns::kClassIn});
}

class DnsUpstreamTest : public ::testing::Test {
protected:
    DnsUpstreamTest()
        : upstream(server.Port(), [this](int fd) {
              watched.push_back(fd);
              return true;
          }) {}

    struct Sent {
        std::unique_ptr<DnsUpstreamQuery> query;
        uint16_t id = 0;
        sockaddr_in from{}; // the upstream socket it left from
    };

    // A query for `name` of the connection `connection`, sent to the stub
    // server and received there.
    Sent Ask(uint64_t connection, const std::string& name, uint16_t type = dns::kTypeA) {
        Sent sent;
        sent.query = std::make_unique<DnsUpstreamQuery>(upstream, connection,
                                                        DnsUpstream::Question{name, type, dns::kClassIn});
        Bytes message = Message(0, 0x01, name, type);
        const auto id = sent.query->Send(message, {"127.0.0.1"}, "127.0.0.1", {});
        EXPECT_TRUE(id.has_value());
        sent.id = id.value_or(0);
        const auto received = server.Receive();
        EXPECT_TRUE(received.has_value());
        if (!received) return sent;
        EXPECT_EQ(dns::Identifier(received->first.data()), sent.id);
        sent.from = received->second;
        return sent;
    }

    // The watched descriptor that `from` names.
    int SocketOf(const sockaddr_in& from) const {
        for (int fd : watched) {
            sockaddr_in local{};
            socklen_t length = sizeof local;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_port == from.sin_port)
                return fd;
        }
        return -1;
    }

    // What the readiness wait does once the socket is readable: everything
    // waiting on it is read; the connections to wake.
    std::vector<uint64_t> DrainOnceReady(const sockaddr_in& from) {
        const int fd = SocketOf(from);
        EXPECT_GE(fd, 0);
        pollfd wait{fd, POLLIN, 0};
        EXPECT_EQ(poll(&wait, 1, kGenerousMs), 1);
        std::vector<uint64_t> wake;
        DnsUpstream::Drain(fd, wake);
        char byte = 0;
        EXPECT_LT(recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK), 0) << "the drain left a datagram";
        return wake;
    }

    StubServer server{"127.0.0.1"};
    std::vector<int> watched;
    DnsUpstream upstream;
};

} // namespace

// Each forgery comes first, the genuine answer after it: only the genuine
// one reaches the query, and its connection is woken once.
TEST_F(DnsUpstreamTest, OnlyAnAnswerThatMatchesInEveryPartReachesItsQuery) {
    StubServer otherPort("127.0.0.1");
    StubServer otherAddress("127.0.0.2", server.Port());
    struct Forgery {
        const char* what;
        StubServer* from;
        int idShift;
        const char* name;
        uint16_t type;
        bool responseBit;
    };
    const Forgery forgeries[] = {
        {"wrong identifier", &server, 1, "host.example", dns::kTypeA, true},
        {"wrong name", &server, 0, "other.example", dns::kTypeA, true},
        {"wrong type", &server, 0, "host.example", dns::kTypeMx, true},
        {"not a response", &server, 0, "host.example", dns::kTypeA, false},
        {"wrong source port", &otherPort, 0, "host.example", dns::kTypeA, true},
        {"wrong source address", &otherAddress, 0, "host.example", dns::kTypeA, true},
    };
    uint64_t connection = 100;
    for (const Forgery& forgery : forgeries) {
        SCOPED_TRACE(forgery.what);
        Sent sent = Ask(++connection, "host.example");
        const auto forgedId = static_cast<uint16_t>(sent.id + forgery.idShift);
        forgery.from->Send(Response(forgedId, forgery.name, forgery.type, 66, forgery.responseBit), sent.from);
        server.Send(Response(sent.id, "HOST.example", dns::kTypeA, 1), sent.from);

        EXPECT_EQ(DrainOnceReady(sent.from), std::vector<uint64_t>{connection});
        const auto answer = sent.query->TakeAnswer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->message.back(), 1);
        EXPECT_EQ(answer->sender, "127.0.0.1");
        EXPECT_FALSE(sent.query->TakeAnswer().has_value());
    }
}

// Two clients ask the same question at once from one shared socket: each
// answer goes to the query whose identifier it carries, in whatever order
// they come, and no other query waiting there is woken.
TEST_F(DnsUpstreamTest, SameQuestionFromTwoClientsIsToldApartByIdentifier) {
    StoppedClock clock; // no socket ages out while they are asked
    // One query more than there are live sockets: two of them share one.
    std::vector<Sent> asked;
    for (uint64_t connection = 1; connection <= DnsUpstream::kLiveSockets + 1; ++connection)
        asked.push_back(Ask(connection, "same.example"));
    ASSERT_EQ(upstream.SocketCount(), DnsUpstream::kLiveSockets);
    const auto sameSocket = [&asked]() -> std::pair<size_t, size_t> {
        for (size_t one = 0; one < asked.size(); ++one)
            for (size_t other = one + 1; other < asked.size(); ++other)
                if (asked[one].from.sin_port == asked[other].from.sin_port) return {one, other};
        return {0, 0};
    }();
    ASSERT_NE(sameSocket.first, sameSocket.second);
    Sent& first = asked[sameSocket.first];
    Sent& second = asked[sameSocket.second];
    const uint8_t firstMark = static_cast<uint8_t>(sameSocket.first + 1);
    const uint8_t secondMark = static_cast<uint8_t>(sameSocket.second + 1);
    server.Send(Response(second.id, "same.example", dns::kTypeA, secondMark), second.from);
    server.Send(Response(first.id, "same.example", dns::kTypeA, firstMark), first.from);

    std::vector<uint64_t> wake = DrainOnceReady(first.from);
    std::sort(wake.begin(), wake.end());
    EXPECT_EQ(wake, (std::vector<uint64_t>{firstMark, secondMark}));
    for (const auto& [sent, mark] : {std::pair<Sent*, uint8_t>{&first, firstMark}, {&second, secondMark}}) {
        const auto answer = sent->query->TakeAnswer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(dns::Identifier(answer->message.data()), sent->id);
        EXPECT_EQ(answer->message.back(), mark);
        EXPECT_FALSE(sent->query->TakeAnswer().has_value());
    }
}

// A query that ended (its time-out passed) takes nothing more: the late
// answer is read and dropped, and no connection is woken for it.
TEST_F(DnsUpstreamTest, AnswerAfterTheQueryEndedIsDropped) {
    Sent late = Ask(7, "late.example");
    late.query.reset();
    server.Send(Response(late.id, "late.example", dns::kTypeA, 1), late.from);
    EXPECT_TRUE(DrainOnceReady(late.from).empty());
}

// A socket serves a limited number of queries on its port; one retired with
// a query still waiting stays open until that query has ended, and the
// answer still reaches it.
TEST_F(DnsUpstreamTest, SocketsAreReplacedAndARetiredOneServesItsQueriesToTheEnd) {
    Sent kept = Ask(1, "kept.example");
    std::set<uint16_t> ports{kept.from.sin_port};
    // Each query that ends at once: only the kept query's socket, once
    // retired, stays open beside the live ones.
    const int limit = 20 * static_cast<int>(DnsUpstream::kLiveSockets) * DnsUpstream::kQueriesPerSocket;
    for (int n = 0; n < limit && upstream.SocketCount() <= DnsUpstream::kLiveSockets; ++n)
        ports.insert(Ask(2, "n" + std::to_string(n) + ".example").from.sin_port);
    EXPECT_EQ(upstream.SocketCount(), DnsUpstream::kLiveSockets + 1);
    EXPECT_GT(ports.size(), DnsUpstream::kLiveSockets);

    server.Send(Response(kept.id, "kept.example", dns::kTypeA, 9), kept.from);
    EXPECT_EQ(DrainOnceReady(kept.from), std::vector<uint64_t>{1});
    EXPECT_EQ(kept.query->TakeAnswer().value().message.back(), 9);
    kept.query.reset();
    Ask(3, "next.example"); // the next sending closes what is retired and done with
    EXPECT_EQ(upstream.SocketCount(), DnsUpstream::kLiveSockets);
}

// Each query draws its identifier, and the socket it leaves from, from the
// platform's random source at the moment it is sent: the same draws repeat a
// run exactly, other draws give another. A generator seeded once would
// repeat neither, and once its seed is guessed every later query is known.
TEST(DnsUpstreamRandom, IdentifiersAndSocketsComeFromTheSystemsRandomSource) {
    // Per query: its identifier and which socket it left from, by the order
    // in which the sockets first showed.
    auto run = [](uint64_t seed) {
        RepeatableRandom random(seed);
        StubServer server("127.0.0.1");
        DnsUpstream upstream(server.Port(), nullptr);
        std::vector<std::unique_ptr<DnsUpstreamQuery>> waiting;
        std::map<uint16_t, size_t> sockets;
        std::vector<std::pair<uint16_t, size_t>> drawn;
        for (int n = 0; n < 5 * static_cast<int>(DnsUpstream::kLiveSockets); ++n) {
            waiting.push_back(NewQuery(upstream, 1, "q" + std::to_string(n) + ".example"));
            const auto id = SendQuery(*waiting.back(), "q" + std::to_string(n) + ".example");
            const auto received = server.Receive();
            if (!id || !received) return drawn;
            const auto socket = sockets.try_emplace(received->second.sin_port, sockets.size()).first->second;
            drawn.emplace_back(*id, socket);
        }
        return drawn;
    };
    const auto first = run(1);
    ASSERT_EQ(first.size(), 5 * DnsUpstream::kLiveSockets);
    EXPECT_EQ(run(1), first);
    EXPECT_NE(run(2), first);
}

// However many slow queries keep retired sockets open, no socket serves a
// query past its quota or its lifetime: while the table of retired sockets
// is full a new query is refused instead, and once a retired socket is done
// with, the next query goes out on a new one.
TEST_F(DnsUpstreamTest, SocketsRotateEvenWhileTheRetiredTableIsFull) {
    for (const bool byAge : {false, true}) {
        SCOPED_TRACE(byAge ? "worn out by age" : "worn out by use");
        StoppedClock clock;
        DnsUpstream upstream(server.Port(), nullptr);
        struct Use {
            int queries = 0;
            DnsUpstream::Clock::time_point first;
        };
        std::map<uint16_t, Use> ports; // by the port the server saw
        // The first query of each socket waits on: the socket stays open
        // once retired. The others end at once.
        std::map<uint16_t, std::unique_ptr<DnsUpstreamQuery>> slow;
        bool refused = false;
        const int bound = 2 * static_cast<int>(DnsUpstream::kLiveSockets + DnsUpstream::kMaxRetired) *
                          DnsUpstream::kQueriesPerSocket;
        for (int n = 0; n < bound && !refused; ++n) {
            auto query = NewQuery(upstream, 1, "slow.example");
            if (!SendQuery(*query, "slow.example")) {
                refused = true;
                break;
            }
            const auto received = server.Receive();
            ASSERT_TRUE(received.has_value());
            const uint16_t port = received->second.sin_port;
            const auto [use, fresh] = ports.try_emplace(port, Use{0, DnsUpstream::Clock::now()});
            ASSERT_LE(++use->second.queries, DnsUpstream::kQueriesPerSocket) << "port " << ntohs(port);
            ASSERT_LT(DnsUpstream::Clock::now() - use->second.first, DnsUpstream::kSocketLifetime)
                << "port " << ntohs(port);
            if (fresh) slow[port] = std::move(query);
            if (byAge) clock.Advance(DnsUpstream::kSocketLifetime / 4);
        }
        ASSERT_TRUE(refused);
        EXPECT_EQ(upstream.SocketCount(), DnsUpstream::kLiveSockets + DnsUpstream::kMaxRetired);

        // One slow query ends: its socket closes, and a new one takes the next query.
        ports.erase(slow.begin()->first);
        slow.erase(slow.begin());
        auto next = NewQuery(upstream, 2, "next.example");
        ASSERT_TRUE(SendQuery(*next, "next.example").has_value());
        const auto received = server.Receive();
        ASSERT_TRUE(received.has_value());
        EXPECT_EQ(ports.count(received->second.sin_port), 0u);
    }
}

// A server a referral named is asked from a socket of the query's own: it
// never sees a port the shared sockets use, and no shared query leaves from
// the query's socket. Its answer reaches the query there, and the socket
// goes when the query ends.
TEST_F(DnsUpstreamTest, ServersOfAReferralAreAskedFromASocketOfTheQuerysOwn) {
    std::vector<Sent> held;
    std::set<uint16_t> shared;
    for (size_t n = 0; n < DnsUpstream::kLiveSockets; ++n) {
        held.push_back(Ask(1, "shared.example"));
        shared.insert(held.back().from.sin_port);
    }
    ASSERT_EQ(shared.size(), DnsUpstream::kLiveSockets);

    // The identifier the query went out under, and the port `to` saw it from.
    auto followReferral = [](DnsUpstreamQuery& query, StubServer& to, const std::vector<uint16_t>& used) {
        Bytes message = Message(0, 0x01, "deep.example", dns::kTypeA);
        const auto id = query.Send(message, {to.Address()}, "127.0.0.1", used, DnsUpstream::Route::kOwnSocket);
        EXPECT_TRUE(id.has_value());
        const auto received = to.Receive();
        EXPECT_TRUE(received.has_value());
        return std::make_pair(id.value_or(0), received ? received->second : sockaddr_in{});
    };
    StubServer referred("127.0.0.3", server.Port());
    StubServer further("127.0.0.4", server.Port());
    auto first = NewQuery(upstream, 21, "deep.example");
    auto second = NewQuery(upstream, 22, "deep.example");
    const auto [firstId, firstFrom] = followReferral(*first, referred, {});
    const auto [secondId, secondFrom] = followReferral(*second, referred, {});
    const auto [againId, againFrom] = followReferral(*first, further, {firstId});
    EXPECT_EQ(shared.count(firstFrom.sin_port), 0u);
    EXPECT_EQ(shared.count(secondFrom.sin_port), 0u);
    EXPECT_NE(firstFrom.sin_port, secondFrom.sin_port);
    EXPECT_EQ(againFrom.sin_port, firstFrom.sin_port); // the query's next referral, on its own socket still
    EXPECT_EQ(upstream.SocketCount(), DnsUpstream::kLiveSockets + 2);
    for (int n = 0; n < 3 * static_cast<int>(DnsUpstream::kLiveSockets); ++n)
        EXPECT_EQ(shared.count(Ask(1, "shared.example").from.sin_port), 1u);

    further.Send(Response(againId, "deep.example", dns::kTypeA, 5), againFrom);
    EXPECT_EQ(DrainOnceReady(againFrom), std::vector<uint64_t>{21});
    const auto answer = first->TakeAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->message.back(), 5);
    EXPECT_EQ(answer->sender, "127.0.0.4");

    first.reset();
    second.reset();
    EXPECT_EQ(upstream.SocketCount(), DnsUpstream::kLiveSockets);
}

// Sockets of their own are bounded: past the bound a referral is refused,
// and a query that ends makes room for the next.
TEST_F(DnsUpstreamTest, SocketsOfTheirOwnAreBounded) {
    if (!DescriptorRoom(DnsUpstream::kMaxOwnSockets + 64)) GTEST_SKIP() << DescriptorRoom::kTooLow;
    std::vector<std::unique_ptr<DnsUpstreamQuery>> queries;
    auto follow = [&queries, this] {
        queries.push_back(NewQuery(upstream, 1, "deep.example"));
        Bytes message = Message(0, 0x01, "deep.example", dns::kTypeA);
        return queries.back()
            ->Send(message, {"127.0.0.1"}, "127.0.0.1", {}, DnsUpstream::Route::kOwnSocket)
            .has_value();
    };
    for (size_t n = 0; n < DnsUpstream::kMaxOwnSockets; ++n) ASSERT_TRUE(follow()) << n;
    EXPECT_FALSE(follow());
    EXPECT_EQ(upstream.SocketCount(), DnsUpstream::kMaxOwnSockets);
    queries.front().reset();
    EXPECT_TRUE(follow());
}
