#pragma once
// The Telnet gateway's record of one client connection, with the line editor's state.
#include "foundation/CTimer.h"
#include "proxy/RightsRecheck.h"
#include "proxy/TargetConnector.h"
#include "server/ConnectionState.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct TelnetGatewayState : ConnectionState {
    enum : int32_t {
        kStart = 0,
        kHostPrompt = 1,
        kConnecting = 2,
        kReplayOptions = 3,
        kRelay = 4,
        kUserPrompt = 5,
        kPasswordPrompt = 6,
        kRefused = 7,
        kClose = -1,
    };

    int32_t state = kStart;
    size_t cursor = 0;
    // The client's Telnet commands typed at the prompts, replayed to the server.
    std::string telnetCommands;
    std::string hostLine;
    int32_t port = 0;
    std::string userName;
    std::string password;
    CTimer rightsTimer{RightsRecheck::kInterval};
    // A Telnet command cut by the end of a chunk, finished by the next one.
    std::string partialCommand;
    // The last line ended with CR: a LF or NUL right after it belongs to it.
    bool afterCarriageReturn = false;
    TargetConnector target;

    std::string StateDump() const override { return "state " + std::to_string(state); }
    int64_t ProgressMark() const override { return state; }
};
