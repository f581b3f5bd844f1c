// The daemon's pass loop in-process: start, restart with the configuration
// read afresh, stop. The daemon works in its program folder, which for this
// test program is a build folder of its own.
#include "support/Eventually.h"
#include "foundation/CLogFile.h"
#include "platform/FileSystem.h"
#include "server/CIxtad.h"
#include "server/CRemote.h"
#include "server/CServer.h"
#include "server/PassHooks.h"
#include "server/ServiceTable.h"
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

namespace {

// A file that doesn't exist yet reads as empty text, so the log can be polled before the daemon
// has made it.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string AskOwnAddress() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // A lost datagram ends after three seconds as an empty answer, which fails the comparison
    // instead of hanging the test.
    timeval timeout{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(CRemote::kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned char request[] = {0, 1, 1};
    sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char reply[64] = {};
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    close(fd);
    return n > 4 ? std::string(reply + 4, static_cast<size_t>(reply[3])) : std::string();
}

} // namespace

TEST(PassLoop, RestartRunsANewPassAndStopEndsTheRun) {
    TempDir locks;
    setenv("IXTA_LOCK_DIR", locks.Path().c_str(), 1);
    std::string folder = platform::ProgramFolder();
    std::filesystem::create_directories(folder + "/Logfiles");
    // Lines from an earlier run in the same folder would spoil the counts of starts and stops
    // below.
    std::filesystem::remove(folder + "/Logfiles/Server.log");
    std::ofstream(folder + "/Ixta.ini") << "[SERVERADAPTER]\r\nNumberThreads=2\r\n";
    ServiceTable::SetFactory(ServiceKinds::kRemote.key, [](const ServiceSite& site, ServiceTable& table) {
        table.Add(std::make_unique<CRemote>(site.address, site.port));
    });
    std::string log = folder + "/Logfiles/Server.log";
    // Each pass makes its per-pass locks first and lets them go last.
    std::atomic<int> begun{0}, ended{0};
    // The daemon runs on a thread of its own while the test reads these counters, hence the
    // atomics.
    PassHooks::Register([&] { ++begun; }, [&] { ++ended; });

    CIxtad daemon;
    std::thread run([&] { daemon.Run(0, nullptr); });
    ASSERT_TRUE(Eventually([&] { return Count(Slurp(log), "Server gestartet") == 1; }));
    EXPECT_EQ(AskOwnAddress(), "127.0.0.1");

    g_Server->RequestRestart();
    ASSERT_TRUE(Eventually([&] { return Count(Slurp(log), "Server gestartet") == 2; }));
    // At the second start line the first pass is over and the second still runs, so the two counts
    // differ by one.
    EXPECT_EQ(begun, 2);
    EXPECT_EQ(ended, 1);
    std::string text = Slurp(log);
    // The first stop has to come before the last start: the passes follow each other and don't
    // overlap.
    EXPECT_LT(text.find("Server gestoppt"), text.rfind("Server gestartet"));
    EXPECT_EQ(AskOwnAddress(), "127.0.0.1");

    daemon.OnStop();
    run.join();
    EXPECT_TRUE(Eventually([&] { return Count(Slurp(log), "Server gestoppt") == 2; }));
    EXPECT_EQ(ended, 2);
}
