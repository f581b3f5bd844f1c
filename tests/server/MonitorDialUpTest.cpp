/*
 * Checks that the monitor's binary status record reports the state of the dial-up line. Each test
 * step changes the line or the fixture's clock, waits until CRasConnection shows the new value,
 * and only then fetches a record over a real loopback connection. That order matters, because the
 * counters follow the clock with a delay and an early record could still hold the old number. The
 * global SSL switch is off for the length of a test and is put back afterwards.
 */
#include "DialUpFixture.h"
#include "foundation/SslBinding.h"
#include "server/CConnection.h"
#include "server/CMonitor.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

namespace {

// Reads four bytes in network order through memcpy, so the position in the record needs no
// alignment. The cast to a signed type turns FF FF FF FE into -2, which the idle countdown uses.
int32_t NetworkLong(const uint8_t* bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return static_cast<int32_t>(ntohl(value));
}

// A monitor on 127.0.0.1 stepped by hand while the scripted line is up: its
// record carries the line's own counters.
class MonitorDialUpTest : public DialUpFixture {
protected:
    void SetUp() override {
        DialUpFixture::SetUp();
        WriteIni("[RASPARAMETER]\r\nUseRas=1\r\nRasNrOfRetryes=1\r\nRasTimeOut=60\r\n"
                 "RasConn1=Provider,user,secret,,,1,1,1,1,1,1,1,00:00,23:59,,#1\r\n");
        // The client below speaks plain TCP.
        sslWasAvailable = g_SslAvailable.exchange(false);
        // Port 0 lets the system choose a free port; AskForRecord asks the socket which one it
        // got.
        monitor = std::make_unique<CMonitor>(htonl(INADDR_LOOPBACK), 0);
    }
    void TearDown() override {
        // The monitor goes first, while the SSL switch and the fixture's state are still those it
        // was created with.
        monitor.reset();
        g_SslAvailable = sslWasAvailable;
        DialUpFixture::TearDown();
    }

    // One chunk from a loopback client, one step of the monitor; the record.
    std::vector<uint8_t> AskForRecord() {
        std::string address;
        uint16_t port = 0;
        monitor->GetSocket()->GetLocalAddress(address, port);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // The connect above completes in the listen queue, so one thread can play both client and
        // server; this waits until the monitor has something to accept.
        EXPECT_TRUE(monitor->GetSocket()->ReadSelect(5'000'000));
        std::unique_ptr<CConnection> connection(monitor->CreateConnection());
        send(fd, "status?\r\n", 9, MSG_NOSIGNAL);
        connection->clientSocket.ReadSelect(5'000'000);
        EXPECT_EQ(monitor->HandleConnection(connection.get()), 1);
        std::vector<uint8_t> record(CMonitor::kStatusWithLinesSize);
        pollfd watch{fd, POLLIN, 0};
        poll(&watch, 1, 5000);
        ssize_t got = recv(fd, record.data(), record.size(), 0);
        // The record shrinks to the bytes that arrived and is empty after a failure or a time-out,
        // so its size tells whether a record came.
        record.resize(got > 0 ? static_cast<size_t>(got) : 0);
        monitor->CleanUpConnectionParam(connection.get());
        close(fd);
        return record;
    }

    std::unique_ptr<CMonitor> monitor;
    bool sslWasAvailable = false;
};

TEST_F(MonitorDialUpTest, RecordCarriesTheOnlineSecondsIdleCountdownAndAddressOfTheLine) {
    ASSERT_TRUE(service->DialOnDemand(0, 0, 0));
    ASSERT_TRUE(WaitFor([] { return CRasConnection::GetIdleCountdown() == 60; }));
    // Four seconds on the fixture's clock give 4 seconds online and leave 60 - 4 = 56 of the
    // RasTimeOut set in SetUp.
    clock += 4;
    ASSERT_TRUE(WaitFor([] { return CRasConnection::GetOnlineSeconds() == 4; }));
    ASSERT_TRUE(WaitFor([] { return CRasConnection::GetIdleCountdown() == 56; }));

    const std::vector<uint8_t> record = AskForRecord();
    // Has to stop the test when the record is short, since the lines below index into it. Online
    // seconds are at byte 8, the countdown at 12, the length of the address at 16 and its text
    // from 20.
    ASSERT_GE(record.size(), CMonitor::kStatusSize);
    EXPECT_EQ(NetworkLong(&record[8]), 4);
    EXPECT_EQ(NetworkLong(&record[12]), 56);
    const std::string address = platform::ScriptedDialer::kDefaultLocal;
    EXPECT_EQ(NetworkLong(&record[16]), static_cast<int32_t>(address.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&record[20]), address.size()), address);

    // A holder keeps the line from idling: -2; offline: -1.
    service->AddDialUpUser();
    ASSERT_TRUE(WaitFor([] { return CRasConnection::GetIdleCountdown() == -2; }));
    // The temporary record lives until the end of the whole expression, long enough for
    // NetworkLong to copy from it.
    EXPECT_EQ(NetworkLong(&AskForRecord()[12]), -2);
    service->RemoveDialUpUser();
    g_RasConnection.HangUp();
    ASSERT_TRUE(WaitFor([] { return CRasConnection::GetIdleCountdown() == -1; }));
    EXPECT_EQ(NetworkLong(&AskForRecord()[12]), -1);
}

} // namespace
