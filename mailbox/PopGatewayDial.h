#pragma once
// The gateway's way upstream: the target the client's first line names,
// and the dialling and name look-up that run on a thread of their own while
// the session waits.
#include <atomic>
#include <cstdint>
#include <string>

struct PopGatewayDial {
    // Splits the client's first line at its last "@": the line for the
    // upstream server (with CR LF) and the host, with ":port" or port 110.
    // False without "@", without a host, or with port 0.
    static bool ParseTarget(const std::string& line, std::string& command, std::string& host, uint16_t& port);

    std::string host;
    // Set by the thread; read once `done` is true.
    bool online = false;
    std::string bindAddress;
    std::atomic<bool> done{false};
};
