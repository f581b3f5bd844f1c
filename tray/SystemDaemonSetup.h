#pragma once
// The daemon as this machine has it: "Ixtad" beside the tray program, its
// autostart the systemd unit "Ixtad.service" in IXTA_UNIT_DIR (default
// /etc/systemd/system).
#include "tray/TrayPorts.h"

#include <string>

class SystemDaemonSetup : public DaemonSetup {
public:
    explicit SystemDaemonSetup(std::string programFolder);

    std::string ProgramPath() const override { return m_ProgramPath; }
    bool ProgramPresent() const override;
    bool AutostartInstalled() const override;
    bool UserIsRoot() const override;

private:
    std::string m_ProgramPath;
};
