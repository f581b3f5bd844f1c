#pragma once
// The names this daemon itself knows for its own addresses, beside
// "localhost", an address and the machine's name: the virtual hosts of
// [HTTPHOST] and the names its DNS server answers with one of this machine's
// addresses ([DNSUMLEITUNG] with an empty value or such an address), and the
// names the server certificate carries. A page of the configuration port
// opened by any of them may save (a name another site could point at this
// server is none of them).
#include <string>
#include <vector>

class ConfigStore;

class OwnHostNames {
public:
    // The configured ones, in the file's order, each once.
    static std::vector<std::string> Configured(ConfigStore& config);
    // The same as one text, the names separated by commas.
    static std::string ConfiguredList(ConfigStore& config);
    // `host` is one of the configured names or a name of the server
    // certificate (no wildcard).
    static bool Contains(ConfigStore& config, const std::string& host);
};
