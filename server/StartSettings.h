#pragma once
// The numbers of "Ixta.ini" that a pass of the daemon reads when it starts:
// the worker count and the ports. A value the daemon can't use is never read
// as the digits in front of a typing error ("25O6" is no port 25): the
// default stands in, and each pass names every such value, with what it uses
// instead, in "Server.log" (which the console shows under -d).
#include <cstdint>
#include <string>
#include <vector>

class CConfig;

class StartSettings {
public:
    static constexpr int kMaxWorkers = 256;

    // [SERVERADAPTER] NumberThreads, from 1 to kMaxWorkers; 1 when missing.
    static int WorkerCount(CConfig& config);
    // A port of `section`: `defaultPort` when the key is missing, empty, 0
    // or unusable.
    static uint16_t Port(CConfig& config, const char* section, const char* key, uint16_t defaultPort);
    // One line for each value of the worker count, the ports of
    // [PORTNUMBERS] and the debug relay that the daemon can't use.
    static std::vector<std::string> Problems(CConfig& config);
    static void Report(CConfig& config);

    // The start-only settings (StartOnlySettings) as this pass took them,
    // taken when it starts: what the pages compare a saved value with.
    static void TakeRunning(CConfig& config);
    static std::string RunningText();
};
