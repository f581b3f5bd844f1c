#pragma once
// The diagnostic relay's record of one connection: where it stands and its
// dump. The target connection is the connection's second socket.
#include "proxy/DebugDumpFile.h"
#include "proxy/DebugDumpSpace.h"
#include "proxy/TargetConnector.h"
#include "server/ConnectionState.h"

#include <cstdint>
#include <string>

struct DebugBridgeState : ConnectionState {
    enum : int32_t {
        kConnect = 0, // look the target up and start the connect
        kWaitConnect = 1,
        kRelay = 2,
        kClose = -1,
    };

    int32_t state = kConnect;
    // Made with the first relayed piece, in the working folder.
    DebugDumpFile dump{DebugDumpSpace::Working()};
    TargetConnector connector;

    std::string StateDump() const override { return " State: " + std::to_string(state); }
    int64_t ProgressMark() const override { return state; }
};
