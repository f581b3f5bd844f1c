#pragma once
// One RTSP session of a player's connection: the first request gathered, the
// server it names, the connection to that server and the relay between them.
#include "foundation/CStdSocket.h"
#include "foundation/CTimer.h"
#include "proxy/CRtspHeader.h"
#include "proxy/RightsRecheck.h"
#include "proxy/RtspLogText.h"
#include "proxy/TargetConnector.h"

#include <cstdint>
#include <memory>
#include <string>

struct RtspSession {
    enum : int32_t {
        kReadRequest = 0,
        kConnect = 1,     // start the look-up and the connect
        kWaitConnect = 2,
        kForward = 3,     // the first request goes to the server
        kRelay = 4,
        kClose = -1,
    };

    int32_t state = kReadRequest;
    CRtspHeader request;
    std::string serverHost;
    uint16_t serverPort = 554;
    std::unique_ptr<CStdSocket> serverSocket;
    TargetConnector connector;
    // What the log shows of each direction.
    RtspLogText fromPlayer;
    RtspLogText fromServer;
    // When the player's rights are checked again during the relay.
    CTimer rightsTimer{RightsRecheck::kInterval};
};
