#pragma once
// Process-wide values of the service host that live across passes.
#include <atomic>
#include <cstdint>
#include <string>

// Debug mode ("-d"): switches the protocol traces of the services on.
extern std::atomic<uint8_t> g_DebugMode;
// The machine's host name, as the last remote-control service found it.
extern std::string g_LocalHostName;
