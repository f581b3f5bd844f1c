#pragma once
// The PNA proxy's record of one player connection. The TCP connection to the
// server is the connection's second socket.
#include "foundation/CStdSocket.h"
#include "foundation/CTimer.h"
#include "proxy/PnaRecords.h"
#include "proxy/RightsRecheck.h"
#include "proxy/TargetConnector.h"
#include "server/ConnectionState.h"

#include <cstdint>
#include <memory>
#include <string>

struct PnaConnectionState : ConnectionState {
    enum : int32_t {
        kOptions = 0,
        kPlayerPort = 1,   // the player's UDP port arrives, then the connect starts
        kConnect = 2,
        kSendStatus = 3,
        kOpening = 4,      // the opening message goes to the server
        kRelay = 5,
        kServerReply = 6,  // the server's first reply names its second-channel port
        kReadOpening = 7,  // the rest of the opening message
        kClose = -1,
    };

    int32_t state = kOptions;
    PnaOptions options;
    // Received bytes a later step still needs.
    std::string pending;
    uint16_t playerUdpPort = 0;
    std::string playerAddress;
    // UDP: the server sends the audio to `audioIn`; it goes on to the player
    // from `audioOut`. The player's second channel arrives on `secondIn` and
    // goes on to the server from `secondOut`.
    std::unique_ptr<CStdSocket> audioIn;
    std::unique_ptr<CStdSocket> audioOut;
    bool secondChannel = false;
    uint16_t serverSecondPort = 0;
    std::unique_ptr<CStdSocket> secondOut;
    std::unique_ptr<CStdSocket> secondIn;
    TargetConnector connector;
    // When the player's rights are checked again during the relay.
    CTimer rightsTimer{RightsRecheck::kInterval};

    std::string StateDump() const override { return " State: " + std::to_string(state); }
    int64_t ProgressMark() const override { return state; }
};
