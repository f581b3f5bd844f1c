/*
 * Defines the process-wide values; only the debug mode is atomic.
 */
#include "server/ProcessGlobals.h"

std::atomic<uint8_t> g_DebugMode{0};
std::string g_LocalHostName;
