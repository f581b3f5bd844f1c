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
    // "[SECTION] Key=value" of every start-only setting the store holds,
    // sorted. A value is taken as the daemon reads it: without the blanks
    // around it, a number without leading zeros, and one that is empty or
    // 0 (what a page writes for a key that was missing) as missing.
    static std::vector<std::string> Snapshot(ConfigStore& config);
    // A snapshot as one text, a line each, and back.
    static std::string ToText(const std::vector<std::string>& snapshot);
    static std::vector<std::string> FromText(std::string_view text);
    // "[SECTION] Key" of each setting that differs between two snapshots.
    static std::vector<std::string> Changed(const std::vector<std::string>& before,
                                            const std::vector<std::string>& after);
};
