#pragma once
// The FTP gateway's record of one client: the control connections, the one
// data connection pending or open, and the gateway login.
#include "foundation/CStdSocket.h"
#include "foundation/CTimer.h"
#include "proxy/FtpControlLines.h"
#include "proxy/RightsRecheck.h"
#include "proxy/TargetConnector.h"
#include "server/ConnectionState.h"

#include <cstdint>
#include <memory>
#include <string>

struct FtpGatewayState : ConnectionState {
    enum : int32_t {
        kGreet = 0,
        kCommands = 1,
        kConnecting = 2,
        kServerGreeting = 3,
        kRelay = 4,
        kDataPending = 5,
        kDataConnecting = 6,
        kDataRelay = 7,
        kClose = -1,
    };

    int32_t state = kGreet;
    int32_t openCommand = 0;
    std::string commandLine;
    std::string host;
    int32_t port = 0;
    std::string serverReply;
    std::string dataAddress;
    uint16_t dataPort = 0;
    std::unique_ptr<CStdSocket> dataListenSocket;
    std::unique_ptr<CStdSocket> dataAcceptedSocket;
    std::unique_ptr<CStdSocket> dataOutboundSocket;
    // The pending data connection comes from a "227" reply (else a PORT command).
    bool passive = false;
    // Where the accepted data connection must come from: the other side's control peer.
    std::string dataAcceptFrom;
    std::string userName;
    std::string password;
    FtpControlLines clientLines;
    FtpControlLines serverLines;
    TargetConnector target;
    // Bounds the data connect.
    CTimer dataTimer{60};
    // Rights taken back end the relay at the next check.
    CTimer rightsTimer{RightsRecheck::kInterval};

    std::string StateDump() const override { return "state " + std::to_string(state); }
    int64_t ProgressMark() const override { return state; }
};
