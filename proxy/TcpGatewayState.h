#pragma once
// The TCP gateway's record of one client connection.
#include "foundation/CTimer.h"
#include "proxy/RightsRecheck.h"
#include "proxy/TargetConnector.h"
#include "server/ConnectionState.h"

#include <cstdint>
#include <string>

struct TcpGatewayState : ConnectionState {
    enum : int32_t { kStart = 0, kConnecting = 1, kRelay = 2, kClose = -1 };

    int32_t state = kStart;
    std::string destination;
    CTimer rightsTimer{RightsRecheck::kInterval};
    int64_t rxBytes = 0; // destination to client
    int64_t txBytes = 0; // client to destination
    TargetConnector target;

    std::string StateDump() const override { return "state " + std::to_string(state); }
    int64_t ProgressMark() const override { return state; }
};
