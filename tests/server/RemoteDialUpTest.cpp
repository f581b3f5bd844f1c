#include "DialUpFixture.h"
#include "server/CConnection.h"
#include "server/CRemote.h"

#include <arpa/inet.h>

namespace {

// The remote-control commands that concern the line, on a scripted dialer:
// each request is one datagram to a CRemote on 127.0.0.1, stepped by hand.
class RemoteDialUpTest : public DialUpFixture {
protected:
    void SetUp() override {
        DialUpFixture::SetUp();
        WriteIni("[RASPARAMETER]\r\nUseRas=1\r\nRasNrOfRetryes=1\r\n"
                 "RasConn1=Provider,user,secret,,,1,1,1,1,1,1,1,00:00,23:59,,#1\r\n");
        remote = std::make_unique<CRemote>(htonl(INADDR_LOOPBACK), 0);
        std::string address;
        remote->GetSocket()->GetLocalAddress(address, port);
    }
    void TearDown() override {
        remote.reset();
        DialUpFixture::TearDown();
    }

    struct Reply {
        uint8_t status = 0xFF;
        uint8_t value = 0xFF;
    };
    // Sends the command from `from` and answers the reply's status and value byte.
    Reply Command(uint8_t command, const char* from = "127.0.0.1") {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(from);
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        timeval timeout{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const uint8_t request[3] = {0x12, 0x34, command};
        sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        remote->GetSocket()->ReadSelect(5'000'000);
        std::unique_ptr<CConnection> connection(remote->CreateConnection());
        remote->HandleConnection(connection.get());
        uint8_t reply[64] = {};
        ssize_t got = recv(fd, reply, sizeof reply, 0);
        close(fd);
        EXPECT_EQ(got, 5);
        EXPECT_EQ(reply[0], 0x12);
        EXPECT_EQ(reply[1], 0x34);
        return {reply[2], reply[4]};
    }
    uint8_t State() { return Command(2).value; }

    std::unique_ptr<CRemote> remote;
    uint16_t port = 0;
};

TEST_F(RemoteDialUpTest, StateHangUpAndDialLock) {
    // A clean start: a dial and hang-up leave no error behind.
    ASSERT_TRUE(remote->DialOnDemand(0, 0, 0));
    EXPECT_EQ(State(), 1);
    EXPECT_EQ(Command(5).status, 1);
    EXPECT_FALSE(remote->IsOnline());
    EXPECT_EQ(Count(Calls(), "hangup Provider"), 1);
    EXPECT_EQ(State(), 0);

    EXPECT_EQ(Command(7).value, 0);
    EXPECT_EQ(Command(6).status, 1);
    EXPECT_EQ(Command(7).value, 1);
    EXPECT_EQ(State(), 4);
    EXPECT_TRUE(remote->DialOnDemand(0, 0, 0)); // locked: nothing is dialled
    EXPECT_EQ(Count(Calls(), "dial "), 1);
    EXPECT_EQ(Command(6).status, 1);
    EXPECT_EQ(Command(7).value, 0);

    Script("Provider.dial", "fail 715\n");
    EXPECT_FALSE(remote->DialOnDemand(0, 0, 0));
    EXPECT_EQ(State(), 2);
}

TEST_F(RemoteDialUpTest, LockWithoutADialUpLineIsRefused) {
    WriteIni("[RASPARAMETER]\r\nUseRas=0\r\n");
    EXPECT_EQ(Command(6).status, 0);
    EXPECT_EQ(Command(7).value, 0);
    EXPECT_NE(State(), 4) << "the state does not say locked";
}

// Any address of this machine is a program of this machine: with the rights
// on and no entry, 127.0.0.2 (not the service's own address) still hangs up
// and locks. Other machines are refused (tests/e2e/test_engine.py).
TEST_F(RemoteDialUpTest, ThisMachinesAddressesHangUpAndLockWithRightsOn) {
    WriteIni("[USERRIGHTS]\r\nActivateUserRights=1\r\n[RASPARAMETER]\r\nUseRas=1\r\nRasNrOfRetryes=1\r\n"
             "RasConn1=Provider,user,secret,,,1,1,1,1,1,1,1,00:00,23:59,,#1\r\n");
    ASSERT_TRUE(remote->DialOnDemand(0, 0, 0));
    EXPECT_EQ(Command(98, "127.0.0.2").value, 1);
    EXPECT_EQ(Command(5, "127.0.0.2").status, 1);
    EXPECT_FALSE(remote->IsOnline());
    EXPECT_EQ(Command(6, "127.0.0.2").status, 1);
    EXPECT_EQ(Command(7, "127.0.0.2").value, 1);
}

} // namespace
