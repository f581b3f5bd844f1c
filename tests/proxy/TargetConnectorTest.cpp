#include "proxy/TargetConnector.h"

#include "foundation/CStdSocket.h"
#include "platform/WinsockConstants.h"
#include "server/CConnection.h"
#include "server/DialUpFixture.h"
#include "support/SocketTestSupport.h"

#include <gtest/gtest.h>

namespace {

using Status = TargetConnector::Status;

// What the line does when the connector asks for it.
enum class Line { Fails, ComesUp };

struct Case {
    const char* name;
    // [SERVERADAPTER] ServerIp: "" serves loopback as a local adapter; an
    // address of no interface leaves every target outside, so the line is needed.
    const char* serverIp;
    Line line;
    // "listener": the test's listening port on 127.0.0.1; "closed": a free
    // port there; anything else is the host name itself.
    const char* target;
    TargetConnector::Options options;
    Status expected;
    const char* localAddress; // nullptr: not looked at
    int32_t error;
    bool dials;
};

const Case kCases[] = {
    {"RefusesThisMachine", "", Line::Fails, "listener", {}, Status::OnThisMachine, nullptr, 0, false},
    {"ReachesThisMachineWhenAllowed", "", Line::Fails, "listener", {.refuseThisMachine = false}, Status::Connected,
     "127.0.0.1", 0, false},
    {"NameWithoutAddress", "", Line::Fails, "", {}, Status::NotFound, nullptr, win::WSAHOST_NOT_FOUND, false},
    {"RefusedConnect", "", Line::Fails, "closed", {.refuseThisMachine = false}, Status::Failed, nullptr,
     win::WSAECONNREFUSED, false},
    {"DialUpNeededAndFailing", "192.0.2.1", Line::Fails, "listener", {.refuseThisMachine = false},
     Status::DialFailed, nullptr, 0, true},
    // The line's address is no address of this host: the bind fails, and that
    // is a failed connect with its code, not an exception out of the step.
    {"SocketThatCannotBeBound", "192.0.2.1", Line::ComesUp, "listener", {.refuseThisMachine = false},
     Status::Failed, platform::ScriptedDialer::kDefaultLocal, win::WSAEADDRNOTAVAIL, true},
    {"WithoutDialUpBindsAnyAndNeverDials", "192.0.2.1", Line::Fails, "listener",
     {.refuseThisMachine = false, .useDialUp = false}, Status::Connected, "0.0.0.0", 0, false},
};

uint16_t LocalPort(CStdSocket& socket) {
    std::string address;
    uint16_t port = 0;
    socket.GetLocalAddress(address, port);
    return port;
}

class TargetConnectorTest : public DialUpFixture {
protected:
    void SetUp() override {
        DialUpFixture::SetUp();
        listener.Create("127.0.0.1", 0, CStdSocket::kStream);
        listener.Listen();
        listenerPort = LocalPort(listener);
        connection = std::make_unique<CConnection>(service.get());
    }
    void TearDown() override {
        connection.reset();
        DialUpFixture::TearDown();
    }

    void Configure(const std::string& serverIp, Line line) {
        WriteIni("[SERVERADAPTER]\r\nNumberThreads=2\r\nServerIp=" + serverIp +
                 "\r\n[RASPARAMETER]\r\nUseRas=1\r\nRasNrOfRetryes=1\r\n"
                 "RasConn1=Provider,user,secret,,,1,1,1,1,1,1,1,00:00,23:59,,#1\r\n");
        if (line == Line::Fails) Script("Provider.dial", "fail 715\n");
    }

    // Steps until a final answer; loopback answers at once, the limit only
    // ends a test that would hang.
    Status Run(TargetConnector& connector) {
        Status status = Status::Pending;
        Eventually([&] {
            status = connector.Step(*service, *connection, connection->secondSocket);
            return status != Status::Pending;
        });
        return status;
    }

    CStdSocket listener;
    uint16_t listenerPort = 0;
    std::unique_ptr<CConnection> connection;
};

TEST_F(TargetConnectorTest, AnswersEachOutcome) {
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.name);
        Configure(item.serverIp, item.line);
        g_RasConnection.HangUp();
        dir.Write("dialer/calls.log", "");
        connection->secondSocket.reset();
        const std::string target = item.target;
        const std::string host = target == "listener" || target == "closed" ? "127.0.0.1" : target;
        const uint16_t port = target == "closed" ? FreePort() : listenerPort;

        TargetConnector connector;
        connector.Start(*connection, host, port, item.options);
        const Status status = Run(connector);

        EXPECT_EQ(status, item.expected);
        EXPECT_EQ(connector.Error(), item.error);
        if (item.localAddress) {
            EXPECT_EQ(connector.LocalAddress(), item.localAddress);
        }
        EXPECT_EQ(Calls().find("dial Provider") != std::string::npos, item.dials);
        if (status == Status::Connected) {
            EXPECT_EQ(connector.TargetAddress(), "127.0.0.1");
        }
        if (status == Status::OnThisMachine || status == Status::DialFailed || status == Status::NotFound) {
            EXPECT_FALSE(connection->secondSocket) << "no socket is made for a target that is not tried";
        }
        // A final answer stays: a late step doesn't turn it into another.
        EXPECT_EQ(connector.Step(*service, *connection, connection->secondSocket), status);
    }
}

TEST_F(TargetConnectorTest, SourcePortIsKeptWhenFreeAndDroppedWhenInUse) {
    Configure("", Line::Fails);
    const struct {
        const char* name;
        uint16_t sourcePort;
        bool kept;
    } cases[] = {{"free", FreePort(), true}, {"in use by the listener", listenerPort, false}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        connection->secondSocket.reset();
        TargetConnector connector;
        connector.Start(*connection, "127.0.0.1", listenerPort,
                        {.refuseThisMachine = false, .sourcePort = item.sourcePort});
        ASSERT_EQ(Run(connector), Status::Connected);
        EXPECT_EQ(LocalPort(*connection->secondSocket) == item.sourcePort, item.kept);
    }
}

} // namespace
