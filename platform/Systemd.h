#pragma once
// The system's service manager, systemd: the unit file of a service, the
// systemctl calls that install, start, stop and remove it (run from PATH,
// without a shell), and the status datagrams a Type=notify service sends.
#include <string>
#include <string_view>
#include <vector>

namespace platform::systemd {

// Where unit files go: IXTA_UNIT_DIR, else /etc/systemd/system.
std::string UnitFolder();
std::string UnitPath(const std::string& service);

struct UnitSettings {
    std::string description;
    std::string program;       // absolute path of the service's program
    std::string workingFolder;
    std::string user;          // empty: the manager's default (root)
};
// A Type=notify unit that may bind ports below 1024 and set the clock and is
// restarted when it crashes.
std::string UnitText(const UnitSettings& settings);

// A name systemd takes as User= without quoting: letters, digits, ".", "_",
// "-", not starting with "-", and at most a trailing "$".
bool IsValidUserName(std::string_view name);

// Runs systemctl with `arguments`; answers its exit code, or -1 when it could
// not be started. `output` receives what it wrote to standard output and error.
int Systemctl(const std::vector<std::string>& arguments, std::string* output = nullptr);
// Whether systemctl is found on PATH.
bool SystemctlAvailable();
// The unit's ActiveState ("active", "activating", "deactivating", "inactive",
// "failed"), or empty when it cannot be had.
std::string ActiveState(const std::string& service);

// True when this process was started by systemd as a service.
bool StartedByServiceManager();
// Sends one status datagram ("READY=1", "STOPPING=1", "STATUS=...") to
// NOTIFY_SOCKET. True when it was sent, or when no socket is set (a unit
// that is not Type=notify wants no reports); false when the send failed.
bool Notify(std::string_view message);

} // namespace platform::systemd
