// The control connection stepped in-process: an upload that the disk cannot
// take is reported as aborted and logged as incomplete, never as stored; a
// download straight from the file shares the worker with other clients, and
// gives its file and data connection back when the client leaves.
#include "services/CFtpServer.h"
#include "services/FtpSessionState.h"
#include "server/CConnection.h"
#include "server/ServerFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

namespace {

int ConnectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
}

class FtpTransfer : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        std::filesystem::create_directory(dir.File("home"));
        WriteIni("[FTPUSER]\r\ndemo=pw,1,1,1," + dir.File("home") + "\r\n");
        CStdSocket::Startup();
        server = std::make_unique<CFtpServer>(htonl(INADDR_LOOPBACK), 0);
        std::string address;
        uint16_t port = 0;
        server->GetSocket()->GetLocalAddress(address, port);
        control = ConnectTo(port);
        ASSERT_TRUE(server->GetSocket()->ReadSelect(2000000));
        connection.reset(server->CreateConnection());
    }
    void TearDown() override {
        if (connection) server->CleanUpConnectionParam(connection.get());
        connection.reset();
        server.reset();
        close(control);
        CStdSocket::Cleanup();
        ServerFixture::TearDown();
    }

    // Steps the connection until a whole reply has come; empty when none does.
    std::string Reply() {
        for (int round = 0; round < 2000; ++round) {
            const size_t end = pending.find("\r\n");
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                return line;
            }
            server->HandleConnection(connection.get());
            pollfd p{control, POLLIN, 0};
            if (poll(&p, 1, 1) > 0) {
                char buffer[4096];
                const ssize_t n = recv(control, buffer, sizeof buffer, 0);
                if (n > 0) pending.append(buffer, static_cast<size_t>(n));
            }
        }
        return {};
    }
    std::string Command(const std::string& line) {
        send(control, (line + "\r\n").data(), line.size() + 2, MSG_NOSIGNAL);
        return Reply();
    }
    // Logs in and opens a passive data connection; its descriptor.
    int LoggedInWithDataConnection() {
        EXPECT_EQ(Reply(), "220 Ftp service of Ixta-Server ready");
        EXPECT_EQ(Command("USER demo"), "331 User name okay, need password");
        EXPECT_EQ(Command("PASS pw"), "230 User logged in, proceed");
        std::smatch numbers;
        const std::string passive = Command("PASV");
        if (!std::regex_search(passive, numbers, std::regex(R"(,(\d+),(\d+)\)$)"))) {
            ADD_FAILURE() << passive;
            return -1;
        }
        return ConnectTo(static_cast<uint16_t>(std::stoi(numbers[1]) * 256 + std::stoi(numbers[2])));
    }
    FtpSessionState& Record() { return *connection->State<FtpSessionState>(); }
    // The process's descriptors open on the file.
    static int DescriptorsOn(const std::string& path) {
        int held = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error) == path) ++held;
        }
        return held;
    }

    std::unique_ptr<CFtpServer> server;
    std::unique_ptr<CConnection> connection;
    int control = -1;
    std::string pending;
};

TEST_F(FtpTransfer, AnUploadTheDiskRefusesIsAbortedAndLoggedIncomplete) {
    ASSERT_EQ(Reply(), "220 Ftp service of Ixta-Server ready");
    ASSERT_EQ(Command("USER demo"), "331 User name okay, need password");
    ASSERT_EQ(Command("PASS pw"), "230 User logged in, proceed");
    std::smatch numbers;
    const std::string passive = Command("PASV");
    ASSERT_TRUE(std::regex_search(passive, numbers, std::regex(R"(,(\d+),(\d+)\)$)"))) << passive;
    const int data = ConnectTo(static_cast<uint16_t>(std::stoi(numbers[1]) * 256 + std::stoi(numbers[2])));
    fcntl(data, F_SETFL, O_NONBLOCK);
    ASSERT_EQ(Command("STOR big.bin"), "150 File status okay; about to open data connection.");

    // Files may grow to 64 KiB: the upload of 1 MiB fails on the way.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit oldLimit{};
    getrlimit(RLIMIT_FSIZE, &oldLimit);
    rlimit small = oldLimit;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string block(1 << 20, 'x');
    size_t sent = 0;
    for (int round = 0; round < 5000 && sent < block.size(); ++round) {
        const ssize_t n = send(data, block.data() + sent, block.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) break;
        server->HandleConnection(connection.get());
    }
    close(data);
    const std::string first = Reply();
    setrlimit(RLIMIT_FSIZE, &oldLimit);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(first, "426 Connection closed; transfer aborted.");
    // No 226 follows: the next reply is the next command's.
    EXPECT_EQ(Command("NOOP"), "200 Command okay");
    g_LogFile.FlushAndStop();
    EXPECT_NE(dir.Read("Logfiles/Ftp.log").find("big.bin b - i r FTP 0 demo i\r\n"), std::string::npos)
        << dir.Read("Logfiles/Ftp.log");
}

// A reader as fast as the disk would keep every send succeeding: a step
// still ends at its share, and the connection goes back to the queue.
TEST_F(FtpTransfer, AStepOfADownloadSendsNoMoreThanItsShare) {
    const std::string path = dir.Write("home/large.bin", std::string(24 << 20, 'L'));
    const int data = LoggedInWithDataConnection();
    ASSERT_EQ(Command("RETR large.bin"), "150 File status okay; about to open data connection.");
    std::atomic<int64_t> received{0};
    std::thread reader([&] {
        char buffer[1 << 16];
        for (ssize_t n; (n = recv(data, buffer, sizeof buffer, 0)) > 0;) received += n;
    });
    int64_t most = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Record().file && std::chrono::steady_clock::now() < deadline) {
        const int64_t before = Record().bytes;
        server->HandleConnection(connection.get());
        most = std::max(most, Record().bytes - before);
    }
    EXPECT_EQ(Reply(), "226 Closing data connection.");
    reader.join();
    close(data);
    EXPECT_EQ(received.load(), 24 << 20);
    EXPECT_LE(most, CFtpServer::kDirectStep);
    EXPECT_GT(most, static_cast<int64_t>(CFtpServer::kDataChunk)) << "sent through the step buffer";
    EXPECT_EQ(DescriptorsOn(path), 0);
}

// The client's reset shows in the send: the transfer is aborted, and the
// file and the data connection are given back before the 426 goes out.
TEST_F(FtpTransfer, AClientThatLeavesADownloadGetsBackTheFileAndTheDataConnection) {
    // As in the daemon: sendfile has no MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string path = dir.Write("home/large.bin", std::string(24 << 20, 'L'));
    const int data = LoggedInWithDataConnection();
    ASSERT_EQ(Command("RETR large.bin"), "150 File status okay; about to open data connection.");
    for (int step = 0; step < 2000 && Record().bytes == 0; ++step) server->HandleConnection(connection.get());
    ASSERT_GT(Record().bytes, 0);
    EXPECT_EQ(DescriptorsOn(path), 1);
    char some[4096];
    ASSERT_GT(recv(data, some, sizeof some, 0), 0);
    linger hard{1, 0};
    setsockopt(data, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(data);
    EXPECT_EQ(Reply(), "426 Connection closed; transfer aborted.");
    EXPECT_FALSE(Record().file);
    EXPECT_FALSE(connection->secondSocket);
    EXPECT_EQ(DescriptorsOn(path), 0);
    EXPECT_EQ(Command("NOOP"), "200 Command okay");
    g_LogFile.FlushAndStop();
    EXPECT_NE(dir.Read("Logfiles/Ftp.log").find("large.bin b - o r FTP 0 demo i\r\n"), std::string::npos)
        << dir.Read("Logfiles/Ftp.log");
}

} // namespace
