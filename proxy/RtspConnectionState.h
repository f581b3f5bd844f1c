#pragma once
// The RTSP proxy's record of one player connection: its sessions (one).
#include "proxy/RtspSession.h"
#include "server/ConnectionState.h"

#include <memory>
#include <string>
#include <vector>

struct RtspConnectionState : ConnectionState {
    std::vector<std::unique_ptr<RtspSession>> sessions;

    std::string StateDump() const override {
        return sessions.empty() ? std::string() : " State: " + std::to_string(sessions.front()->state);
    }
    int64_t ProgressMark() const override { return sessions.empty() ? 0 : sessions.front()->state; }
};
