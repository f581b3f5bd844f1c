#pragma once
// Finds what in "Ixta.ini" the daemon would silently pass over: sections it
// does not know, and keys it does not know in the sections whose keys it
// knows completely (a misspelt [PORTNUMBERS] moves every service to its
// default port; a misspelt switch leaves its service off).
#include <string>
#include <vector>

class CConfig;

class ConfigTypoCheck {
public:
    struct Finding {
        std::string section;
        std::string key; // empty for an unknown section
    };

    // `adapters` are the addresses of [SERVERADAPTER] ServerIp, whose
    // sections hold the adapter switches.
    static std::vector<Finding> Find(CConfig& config, const std::vector<std::string>& adapters);
    // One "Server.log" line for each finding, but for the sections named
    // like an address, which ReportLeftAdapterSections names.
    static void Report(CConfig& config, const std::vector<std::string>& adapters);
    // One "Server.log" line for each section named like an address that is
    // not among the adapters: its switches start nothing (a typo in ServerIp,
    // or an address taken out of it by hand).
    static void ReportLeftAdapterSections(CConfig& config, const std::vector<std::string>& adapters);
};
