#pragma once
// The settings a running daemon takes only when it starts: the workers, the
// addresses and the services switched on at each, the ports, the gateways
// and the relay, TLS on the configuration port, the ISAPI filters and the
// proxy cache. Every other setting of the pages applies at its next use.
// The pages mark such a field, and a save that changes one says that a
// restart is needed (with the restart link).
#include <string>
#include <string_view>
#include <vector>

class ConfigStore;

class StartOnlySettings {
public:
    // The key of `section` is read only at the start. A section named by an
    // IPv4 address is an adapter's: its service switches are.
    static bool Contains(std::string_view section, std::string_view key);
    // "[SECTION] Key=value" of every start-only setting the store holds, sorted.
    static std::vector<std::string> Snapshot(ConfigStore& config);
    // "[SECTION] Key" of each setting that differs between two snapshots.
    static std::vector<std::string> Changed(const std::vector<std::string>& before,
                                            const std::vector<std::string>& after);
};
