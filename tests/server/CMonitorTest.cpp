/*
 * Runs a real CServer with a CMonitor behind it and talks to it over TCP, checking status records,
 * log line packing, admission, time-outs and shutdown. StartMonitor lets the system choose the
 * port, and each Client connects to it, sends a chunk and decodes the reply into a Status. Lines
 * added to g_LogFile are queued, so tests that depend on them call DeliverLogLines before they
 * ask. The MonitorSession tests skip the network and check packing and dropping directly. Access
 * files are written below the fixture's directory, and the failures held by the login guard must
 * be cleared between attempts that should not affect each other.
 */
#include "foundation/CLogFile.h"
#include "foundation/SslBinding.h"
#include "server/CConnection.h"
#include "server/CMonitor.h"
#include "server/CServer.h"
#include "server/MonitorSession.h"
#include "ServerFixture.h"
#include "support/NoDescriptorFree.h"
#include "support/ShiftedClocks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// One decoded status record.
struct Status {
    size_t size = 0;
    int32_t kind = 0;
    int32_t connections = 0;
    int32_t onlineSeconds = 0;
    int32_t idleCountdown = 0;
    int32_t addressLength = 0;
    std::string addressField; // all 16 bytes
    int32_t linesKind = 0;
    int32_t lineCount = 0;
    std::string lineArea; // all 504 bytes
};

// Copies the four bytes out because `at` need not be aligned for a direct read, then turns them
// from network to host order. The caller has to make sure that `at` + 4 lies within `bytes`.
int32_t NetworkLong(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return static_cast<int32_t>(ntohl(value));
}

// The lines of a record's area: zero-terminated texts up to the first empty one.
std::vector<std::string> LinesOf(const Status& status) {
    // The record's own count ends the loop, and each counted line needs its zero inside the area.
    // With "first line\0second line\0" and a count of 2, the first zero is at 10, the next line
    // starts at 11 and its zero is at 22.
    std::vector<std::string> lines;
    size_t at = 0;
    for (int32_t i = 0; i < status.lineCount; ++i) {
        size_t end = status.lineArea.find('\0', at);
        lines.push_back(status.lineArea.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A blocking TCP client that owns its descriptor. It can't be copied, because two objects would
// then close the same descriptor.
class Client {
public:
    explicit Client(uint16_t port, const char* from = nullptr, const char* to = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Binding before connect fixes the source address, which is what the server sees as the
        // peer. The port stays 0, so the system picks a free one.
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        inet_pton(AF_INET, to, &address.sin_addr);
        // Success means only that the TCP handshake is done; the server may not have picked the
        // connection up yet. Tests that need it counted wait for g_ConnectionCount.
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void Close() {
        // The descriptor is set to -1 afterwards, so the destructor does nothing after an explicit
        // Close.
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool Send(const std::string& text) {
        // MSG_NOSIGNAL matters because the server may already have closed its end: a plain send
        // could then raise SIGPIPE and end the whole test program. A partial send counts as
        // failure.
        return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Up to `count` bytes, fewer when the server closes or nothing comes for a while.
    std::string Receive(size_t count, int waitMs = 10000) {
        std::string got;
        while (got.size() < count) {
            pollfd watch{fd_, POLLIN, 0};
            // The wait applies to each poll, not to the whole call, so data arriving in small
            // pieces can take longer than `waitMs` in total.
            if (poll(&watch, 1, waitMs) <= 0) break;
            char buffer[1024];
            // Never reads beyond `count`, so bytes that follow stay in the socket for the next
            // Receive.
            ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, count - got.size()), 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    // True once the server has closed the connection without sending anything.
    bool ClosedWithoutReply(int waitMs = 15000) {
        pollfd watch{fd_, POLLIN, 0};
        if (poll(&watch, 1, waitMs) <= 0) return false;
        char byte;
        // Zero is an orderly close and a negative result is an error such as a reset; both count
        // as closed. One received byte means that the server did answer, and running out of time
        // above also gives false.
        return recv(fd_, &byte, 1, 0) <= 0;
    }
    // Asks for one record and decodes it.
    std::optional<Status> Ask(const std::string& chunk = "status?\r\n") {
        if (!Send(chunk)) return std::nullopt;
        std::string head = Receive(CMonitor::kStatusSize);
        if (head.size() != CMonitor::kStatusSize) return std::nullopt;
        Status status;
        // The head holds five 4-byte numbers at offsets 0 to 16, then the 16-byte address field at
        // 20.
        status.kind = NetworkLong(head, 0);
        status.connections = NetworkLong(head, 4);
        status.onlineSeconds = NetworkLong(head, 8);
        status.idleCountdown = NetworkLong(head, 12);
        status.addressLength = NetworkLong(head, 16);
        status.addressField = head.substr(20, 16);
        // The server sends a record in one piece: what else belongs to it is there by now.
        std::string tail = Receive(CMonitor::kStatusWithLinesSize - CMonitor::kStatusSize, 300);
        // After a short record the read above waits its 300 ms and returns nothing, so `size`
        // tells the two record forms apart. A tail of any other length still counts in `size` but
        // leaves the line fields at zero, which makes a size check fail.
        status.size = head.size() + tail.size();
        if (tail.size() == CMonitor::kStatusWithLinesSize - CMonitor::kStatusSize) {
            status.linesKind = NetworkLong(tail, 0);
            status.lineCount = NetworkLong(tail, 4);
            status.lineArea = tail.substr(8);
        }
        return status;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A monitor whose connections time out after about two seconds, not sixty.
class QuickTimeoutMonitor : public CMonitor {
public:
    using CMonitor::CMonitor;
    CConnection* CreateConnection() override {
        CConnection* connection = CMonitor::CreateConnection();
        // The base class has already set the connection up, so starting the timer again here puts
        // the shorter time-out in place before the server gets the connection.
        connection->timer.Start(1);
        return connection;
    }
};

// Lets every line queued so far reach the listeners.
void DeliverLogLines() { g_LogFile.FlushAndStop(); }

std::optional<std::string> NonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        auto* address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
        if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        found = inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    }
    // `found` holds its own copy of the text, so the list can be released before returning.
    freeifaddrs(list);
    return found;
}

} // namespace

// Owns the monitor and the server of one test. The server is given a plain pointer to the monitor,
// so the monitor has to outlive it.
class CMonitorTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        CStdSocket::Startup();
        // The test clients speak plain TCP, so the monitor must not mark its socket for TLS.
        sslWasAvailable = g_SslAvailable.exchange(false);
    }
    void TearDown() override {
        // There is no server when a test never started one or has already reset it. Otherwise it
        // is stopped and destroyed before the monitor it points to, and the TLS flag is put back
        // only once no connection can depend on it.
        if (server) server->Stop();
        server.reset();
        monitor.reset();
        g_SslAvailable = sslWasAvailable;
        CStdSocket::Cleanup();
        ServerFixture::TearDown();
    }
    // `address` is in network byte order, as htonl and inet_addr deliver it. A test passes a
    // derived class as `Service` to change how connections are created.
    template <class Service = CMonitor>
    void StartMonitor(uint32_t address = htonl(INADDR_LOOPBACK)) {
        monitor = std::make_unique<Service>(address, 0);
        std::string text;
        // The monitor was created with port 0, so the port really bound has to be read back before
        // a client can connect.
        monitor->GetSocket()->GetLocalAddress(text, port);
        server = std::make_unique<CServer>(2);
        server->AddFunktion(monitor.get());
        server->Start();
    }
    void WriteFile(const std::string& name, const std::string& text) {
        // Names such as "admin/admin/.htaccess" contain directories that may not exist yet, so
        // they are created first.
        std::filesystem::create_directories(std::filesystem::path(dir.File(name)).parent_path());
        dir.Write(name, text);
    }
    bool AllConnectionsGone() {
        return WaitFor([] { return g_ConnectionCount == 0; });
    }

    std::unique_ptr<CMonitor> monitor;
    std::unique_ptr<CServer> server;
    uint16_t port = 0;
    bool sslWasAvailable = false;
};

TEST_F(CMonitorTest, RecordWithoutLogLinesHasTheExactLayout) {
    StartMonitor();
    Client first(port), second(port);
    ASSERT_TRUE(first.connected() && second.connected());
    // connect can return before the server has taken the connection, so without this wait the
    // record could report fewer than two connections.
    ASSERT_TRUE(WaitFor([] { return g_ConnectionCount == 2; }));
    // Empties the log queue before the first request, since a line delivered later would turn an
    // expected short record into a long one.
    DeliverLogLines();

    auto status = first.Ask("anything at all");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->size, CMonitor::kStatusSize);
    EXPECT_EQ(status->kind, 1);
    EXPECT_EQ(status->connections, 2);
    EXPECT_EQ(status->onlineSeconds, 0);
    EXPECT_EQ(status->idleCountdown, -1); // offline
    EXPECT_EQ(status->addressLength, 7);
    // The explicit length of 16 keeps the zeros inside the literal: seven characters of address
    // and nine bytes of padding.
    EXPECT_EQ(status->addressField, std::string("0.0.0.0\0\0\0\0\0\0\0\0\0", 16));

    // Every chunk gets exactly one record, also after the first.
    for (int round = 0; round < 3; ++round) {
        status = first.Ask("x");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->size, CMonitor::kStatusSize);
        EXPECT_EQ(status->kind, 1);
    }
}

TEST_F(CMonitorTest, LoggedLinesArriveInTheLongRecordOnce) {
    StartMonitor();
    Client client(port);
    // This first exchange shows that the client has been admitted before any line is logged.
    ASSERT_TRUE(client.Ask());
    g_LogFile.AddLine("Monitor.log", "first line");
    g_LogFile.AddLine("Other.log", "second line");
    DeliverLogLines();

    auto status = client.Ask();
    ASSERT_TRUE(status);
    ASSERT_EQ(status->size, CMonitor::kStatusWithLinesSize);
    EXPECT_EQ(status->kind, 1);
    EXPECT_EQ(status->addressLength, 7);
    EXPECT_EQ(status->linesKind, 2);
    EXPECT_EQ(status->lineCount, 2);
    // 10 + 1 and 11 + 1 bytes make 23. The lines come from two different log files, so the file
    // name does not decide what a client receives.
    const std::string packed("first line\0second line\0", 23);
    EXPECT_EQ(status->lineArea.substr(0, packed.size()), packed);
    // The 481 bytes after the packed lines must be zero, so nothing left over in the buffer
    // reaches the client.
    EXPECT_EQ(status->lineArea.substr(packed.size()), std::string(504 - packed.size(), '\0'));

    // Sent lines are gone; the next record is the short one again.
    status = client.Ask();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->size, CMonitor::kStatusSize);
}

TEST_F(CMonitorTest, ManyLinesAreSpreadOverRecordsInOrder) {
    StartMonitor();
    Client client(port);
    ASSERT_TRUE(client.Ask());
    std::vector<std::string> logged;
    for (int i = 0; i < 200; ++i) {
        logged.push_back("line " + std::to_string(1000 + i)); // 9 characters, 10 bytes packed
        g_LogFile.AddLine("Monitor.log", logged.back());
    }
    DeliverLogLines();

    std::vector<std::string> received;
    std::vector<int32_t> counts;
    // A short record fails the size check inside and leaves the test, so lost lines can't make
    // this loop run forever.
    while (received.size() < logged.size()) {
        auto status = client.Ask();
        ASSERT_TRUE(status);
        ASSERT_EQ(status->size, CMonitor::kStatusWithLinesSize);
        counts.push_back(status->lineCount);
        for (auto& line : LinesOf(*status)) received.push_back(line);
    }
    EXPECT_EQ(received, logged);
    // 50 lines fill 500 bytes; the 51st would reach byte 510.
    EXPECT_EQ(counts, (std::vector<int32_t>{50, 50, 50, 50}));
}

// Packing limits of the 504-byte area, on the record itself.
TEST(MonitorSessionTest, PacksWhatFitsAndDropsWhatNeverCan) {
    struct Case {
        const char* name;
        std::vector<size_t> lengths;
        std::vector<std::vector<size_t>> records; // line lengths per taken record
    };
    // A line takes its length plus one zero, and a record may use at most 503 bytes, so that the
    // last byte stays zero. 250 and 251 give 251 + 252 = 503 and fit; 250 and 252 give 504, so the
    // second waits. After 400, the line of 102 would also reach 504; the line of 3 would still fit
    // but must not overtake it, so both come in the next record.
    const Case cases[] = {
        {"502 characters fit alone", {502, 1}, {{502}, {1}}},
        {"503 characters are never sent", {503, 4}, {{4}}},
        {"far too long is never sent", {5000}, {}},
        {"a line that does not fit waits first", {400, 102, 3}, {{400}, {102, 3}}},
        {"filled up to the area's last byte", {250, 251}, {{250, 251}}},
        {"one byte more waits", {250, 252}, {{250}, {252}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorSession session;
        // Each line is filled with its own letter.
        for (size_t i = 0; i < c.lengths.size(); ++i)
            session.AddPendingLine(std::string(c.lengths[i], static_cast<char>('a' + i)).c_str());
        for (const auto& expected : c.records) {
            uint8_t area[MonitorSession::kLineAreaSize] = {};
            uint32_t count = session.TakePendingLines(area);
            ASSERT_EQ(count, expected.size());
            // Steps over each line and its zero, so a wrong length or order shows up at the line
            // where it happens.
            size_t at = 0;
            for (size_t length : expected) {
                EXPECT_EQ(std::strlen(reinterpret_cast<char*>(area + at)), length);
                at += length + 1;
            }
            EXPECT_EQ(area[MonitorSession::kLineAreaSize - 1], 0);
        }
        uint8_t area[MonitorSession::kLineAreaSize] = {};
        // Once the expected records are taken nothing may remain. For a line that was dropped,
        // this is what proves it is not kept waiting.
        EXPECT_EQ(session.TakePendingLines(area), 0u);
    }
}

TEST(MonitorSessionTest, AClientThatNeverAsksHoldsOnlyTheNewestLines) {
    MonitorSession session;
    // Every line takes 100 bytes with its zero, so the limit divided by 100 is the number of lines
    // that can stay. 500 more than that are logged, and those must push out the oldest 500.
    const size_t kept = MonitorSession::kPendingLimit / 100;
    const size_t logged = kept + 500;
    for (size_t i = 0; i < logged; ++i) {
        std::string line = std::to_string(i);
        session.AddPendingLine((line + std::string(99 - line.size(), '.')).c_str()); // 100 bytes with its zero
    }
    uint8_t area[MonitorSession::kLineAreaSize] = {};
    size_t taken = 0;
    std::string first;
    while (uint32_t count = session.TakePendingLines(area)) {
        // Only the first record's first line is kept: it is the oldest survivor.
        if (taken == 0) first = reinterpret_cast<char*>(area);
        taken += count;
    }
    EXPECT_EQ(taken, kept);
    EXPECT_EQ(first.substr(0, first.find('.')), std::to_string(logged - kept));
}

TEST_F(CMonitorTest, WithoutAccessFileALocalClientIsLetIn) {
    StartMonitor();
    Client client(port, "127.0.0.5");
    ASSERT_TRUE(client.connected());
    auto status = client.Ask("?");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, 1);
}

TEST_F(CMonitorTest, WithoutAccessFileAClientFromElsewhereIsRefused) {
    auto address = NonLoopbackAddress();
    if (!address) GTEST_SKIP() << "no address besides loopback";
    StartMonitor(inet_addr(address->c_str()));
    // Both ends use the outside address, because the source would decide whether the client counts
    // as local.
    Client client(port, address->c_str(), address->c_str());
    ASSERT_TRUE(client.connected());
    // The connection itself succeeds; the refusal only shows as a close after the first chunk.
    ASSERT_TRUE(client.Send("admin:anything\r\n"));
    EXPECT_TRUE(client.ClosedWithoutReply());
}

TEST_F(CMonitorTest, PasswordLineIsCheckedAgainstTheUserFile) {
    // Mixes a comment, an empty line, a line of blanks and both kinds of line ending, so the cases
    // can show that only real entries match and that a trailing CR is ignored.
    const std::string users = "# admins\n\n   \nadmin:0123456789abcdef\r\nother:fedcba\n";
    struct Case {
        const char* name;
        std::string access;
        std::map<std::string, std::string> files;
        std::string chunk;
        bool admitted;
    };
    // The commented AuthUserFile line must not be taken for the real one, and the other directives
    // must be passed over.
    const std::string access = "# AuthUserFile nothing\n\nAuthName Admin\nAuthUserFile users.pwd\nrequire valid-user\n";
    // The chunk must match a whole line of the user file, apart from its line ending. The file is
    // named by the first AuthUserFile that is followed by a blank; case, quotes and backslashes in
    // that line make no difference.
    const std::vector<Case> cases = {
        {"whole line then CR LF", access, {{"users.pwd", users}}, "admin:0123456789abcdef\r\n", true},
        {"exactly the line", access, {{"users.pwd", users}}, "admin:0123456789abcdef", true},
        {"any line of the file", access, {{"users.pwd", users}}, "other:fedcba", true},
        {"same user, other digest", access, {{"users.pwd", users}}, "admin:0123456789abcdeX\r\n", false},
        {"only part of the line", access, {{"users.pwd", users}}, "admin:0123456789abcde", false},
        {"user name only", access, {{"users.pwd", users}}, "admin\r\n", false},
        {"a comment line is no password", access, {{"users.pwd", users}}, "# admins\r\n", false},
        {"a blank line is no password", access, {{"users.pwd", users}}, "   \r\n", false},
        {"key in any case, quoted name", "authuserfile \"sub\\users.pwd\"\n", {{"sub/users.pwd", users}},
         "admin:0123456789abcdef", true},
        {"AuthUserFile without blank", "AuthUserFile\n", {{"users.pwd", users}}, "admin:0123456789abcdef", false},
        {"first AuthUserFile with a blank counts",
         "AuthUserFile\nAuthUserFile users.pwd\nAuthUserFile second.pwd\n",
         {{"users.pwd", users}, {"second.pwd", "root:secret\n"}}, "admin:0123456789abcdef", true},
        {"a later AuthUserFile does not",
         "AuthUserFile users.pwd\nAuthUserFile second.pwd\n",
         {{"users.pwd", users}, {"second.pwd", "root:secret\n"}}, "root:secret", false},
        {"missing user file", access, {}, "admin:0123456789abcdef", false},
        {"no AuthUserFile at all", "AuthName Admin\n", {{"users.pwd", users}}, "admin:0123456789abcdef", false},
    };
    // One monitor serves all cases although the access file changes between them, so the file has
    // to be read at admission and not at start.
    StartMonitor();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("admin/admin/.htaccess", c.access);
        for (const auto& [name, text] : c.files) WriteFile(name, text);
        // A destructor does the cleaning so that it also runs when an ASSERT leaves the loop
        // early. It is declared before the client and therefore runs after the client has closed.
        struct Cleaner {
            TempDir& dir;
            ~Cleaner() {
                for (const char* name : {"admin", "sub", "users.pwd", "second.pwd"})
                    std::filesystem::remove_all(dir.File(name));
                // Each case starts with no failures counted against the address.
                CServerFunktion::ClearGuardState();
            }
        } cleaner{dir};

        Client client(port);
        ASSERT_TRUE(client.connected());
        if (c.admitted) {
            auto status = client.Ask(c.chunk);
            ASSERT_TRUE(status);
            EXPECT_EQ(status->kind, 1);
            // Once in, any chunk is answered.
            EXPECT_TRUE(client.Ask("next"));
        } else {
            ASSERT_TRUE(client.Send(c.chunk));
            EXPECT_TRUE(client.ClosedWithoutReply());
        }
    }
    // Refusals are silent in the log too.
    DeliverLogLines();
    EXPECT_EQ(ServerLog(), "");
}

TEST_F(CMonitorTest, GuessesCountInTheLoginGuard) {
    WriteFile("admin/admin/.htaccess", "AuthUserFile users.pwd\n");
    WriteFile("users.pwd", "admin:0123456789abcdef\n");
    StartMonitor();
    for (int guess = 0; guess < 3; ++guess) {
        Client client(port);
        ASSERT_TRUE(client.Send("admin:guess" + std::to_string(guess) + "\r\n"));
        // Waiting for the close makes sure this guess has been judged before the next one is sent.
        EXPECT_TRUE(client.ClosedWithoutReply());
    }
    // Three failures: the right line is refused too, until the lock ends.
    Client blocked(port);
    ASSERT_TRUE(blocked.Send("admin:0123456789abcdef\r\n"));
    EXPECT_TRUE(blocked.ClosedWithoutReply());
    CServerFunktion::ClearGuardState();
    Client admitted(port);
    EXPECT_TRUE(admitted.Ask("admin:0123456789abcdef\r\n"));
}

TEST_F(CMonitorTest, AnAccessFileThatCannotBeReadLetsNobodyIn) {
    // A directory in place of the file makes reading fail even for root, which missing permissions
    // would not. It must not be treated like an absent file, which would let this local client in.
    std::filesystem::create_directories(dir.File("admin/admin/.htaccess"));
    StartMonitor();
    Client client(port);
    ASSERT_TRUE(client.Send("admin:0123456789abcdef\r\n"));
    EXPECT_TRUE(client.ClosedWithoutReply());
}

// Out of descriptors a password line can't be checked: it is refused, but as
// no guess the login guard counts, or a flood of connections would lock the
// administrator out.
TEST_F(CMonitorTest, OutOfDescriptorsAPasswordLineIsNoGuess) {
    WriteFile("admin/admin/.htaccess", "AuthUserFile users.pwd\n");
    WriteFile("users.pwd", "admin:0123456789abcdef\n");
    // Starts with a value other than the expected one, so the check can't pass unless Admit set
    // it.
    CMonitor::Admission out = CMonitor::Admission::Admitted;
    {
        // Admit is called directly because a client would need a descriptor of its own. The inner
        // block gives the descriptors back before the second attempt below.
        NoDescriptorFree none;
        out = CMonitor::Admit("127.0.0.1", "admin:0123456789abcdef\r\n");
    }
    EXPECT_EQ(out, CMonitor::Admission::Busy);
    EXPECT_EQ(CMonitor::Admit("127.0.0.1", "admin:0123456789abcdef\r\n"), CMonitor::Admission::Admitted);
}

TEST_F(CMonitorTest, AnIdleConnectionEndsAtItsTimeOut) {
    ShiftedClocks clocks;
    StartMonitor<QuickTimeoutMonitor>();
    // Chunks that keep coming keep the connection, well past the time-out.
    Client busy(port);
    // Six steps of 600 ms add up to 3.6 seconds, past the time-out, while each single gap stays
    // below it. The connection survives only if every chunk starts the time anew.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(busy.Ask()) << "chunk " << i;
        clocks.Advance(std::chrono::milliseconds(600));
    }
    // Then silence ends it, with nothing sent.
    clocks.Advance(std::chrono::seconds(3));
    EXPECT_TRUE(busy.ClosedWithoutReply());
    // Also before the first chunk.
    Client silent(port);
    EXPECT_TRUE(silent.ClosedWithoutReply());
}

TEST_F(CMonitorTest, LoggingAfterClientsLeftReachesNoListener) {
    StartMonitor();
    {
        Client asked(port), refused(port);
        ASSERT_TRUE(asked.Ask());
        // The access file appears after the first client was admitted, so that client stays while
        // the second one now needs a password.
        WriteFile("admin/admin/.htaccess", "AuthUserFile users.pwd\n");
        ASSERT_TRUE(refused.Send("wrong"));
        EXPECT_TRUE(refused.ClosedWithoutReply());
        // Logged while a client is still connected, so that client can leave with a line it never
        // fetched.
        g_LogFile.AddLine("Monitor.log", "while connected");
    }
    // Closing the sockets does not end the server's side at once. The lines below must be logged
    // only after every connection is gone, or they would not test a missing listener.
    ASSERT_TRUE(AllConnectionsGone());
    for (int i = 0; i < 50; ++i) g_LogFile.AddLine("Monitor.log", "after the clients left");
    DeliverLogLines();
    // Finding the text in the file shows that logging itself still works without any client.
    EXPECT_NE(dir.Read("Logfiles/Monitor.log").find("after the clients left"), std::string::npos);
}

TEST_F(CMonitorTest, StoppingTheServerEndsLiveConnectionsAndTheirListeners) {
    StartMonitor();
    Client client(port);
    ASSERT_TRUE(client.Ask());
    server->Stop();
    server.reset();
    // Checked without waiting: once the server has been stopped and destroyed, no connection may
    // be left, although the client has not closed its end.
    EXPECT_EQ(g_ConnectionCount, 0);
    g_LogFile.AddLine("Monitor.log", "after the stop");
    DeliverLogLines();
    EXPECT_NE(dir.Read("Logfiles/Monitor.log").find("after the stop"), std::string::npos);
}
