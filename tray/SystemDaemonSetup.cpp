/*
 * Answers from the file system and the effective user id at each call, so changes made while the
 * tray runs are seen.
 */
#include "tray/SystemDaemonSetup.h"

#include "platform/FileSystem.h"
#include "platform/Systemd.h"

#include <unistd.h>

#include <utility>

SystemDaemonSetup::SystemDaemonSetup(std::string programFolder) : m_ProgramPath(std::move(programFolder) + "/Ixtad") {}

bool SystemDaemonSetup::ProgramPresent() const { return platform::FileExists(m_ProgramPath); }

// Only the unit file's presence counts, not whether the unit is enabled or running.
bool SystemDaemonSetup::AutostartInstalled() const {
    return platform::FileExists(platform::systemd::UnitPath("Ixtad"));
}

bool SystemDaemonSetup::UserIsRoot() const { return geteuid() == 0; }
