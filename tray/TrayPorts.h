#pragma once
// What the tray program's core needs of the desktop and the system, each as a
// small interface, so that the core runs and is tested without a display: the
// status icon, datagram sockets, starting programs, the daemon's files, the
// message boxes and the clock.
#include "platform/Clocks.h"
#include "tray/TrayMenu.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The status icon and its menu.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Shows the icon in an icon state (1 to 6), also when it is already shown.
    virtual void Add(int state) = 0;
    virtual void SetState(int state) = 0;
    virtual void Remove() = 0;
    // The menu as it is to be shown from now on.
    virtual void SetMenu(const std::vector<MenuItem>& menu) = 0;
};

// A UDP socket on any local address and a free port. Failures are thrown as
// CSocketError.
class DatagramSocket {
public:
    virtual ~DatagramSocket() = default;
    virtual void SendTo(const std::string& host, uint16_t port, const uint8_t* data, size_t length) = 0;
    // One waiting datagram: its size, with its sender; 0 or less when none is waiting.
    virtual int32_t ReadFrom(uint8_t* buffer, uint32_t size, std::string& sender, uint16_t& senderPort) = 0;
    virtual void SetBroadcast(bool on) = 0;
};

class DatagramNetwork {
public:
    virtual ~DatagramNetwork() = default;
    // A new socket; throws CSocketError when none can be made.
    virtual std::unique_ptr<DatagramSocket> Open() = 0;
};

// Starts programs without a shell and tells when they have ended.
class Launcher {
public:
    using Ended = std::function<void(int exitCode)>;
    virtual ~Launcher() = default;
    // argv[0] is looked up on PATH unless it holds a '/'. False when the
    // program could not be started; `ended` is then never called.
    virtual bool Start(const std::vector<std::string>& argv, Ended ended = {}) = 0;
    // Collects programs that have ended and calls their `ended`.
    virtual void ReapEnded() = 0;
};

// The daemon program beside the tray program and its autostart.
class DaemonSetup {
public:
    virtual ~DaemonSetup() = default;
    virtual std::string ProgramPath() const = 0;
    virtual bool ProgramPresent() const = 0;
    virtual bool AutostartInstalled() const = 0;
    // Installing, removing and starting need the administrator's rights.
    virtual bool UserIsRoot() const = 0;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void ShowError(const std::string& text, const std::string& caption) = 0;
    virtual bool AskYesNo(const std::string& text, const std::string& caption) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t NowMs() const = 0;
};

class SteadyClock : public Clock {
public:
    int64_t NowMs() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(platform::SteadyNow().time_since_epoch()).count();
    }
};

struct TrayPorts {
    TrayIcon& icon;
    DatagramNetwork& network;
    Launcher& launcher;
    DaemonSetup& daemon;
    Dialogs& dialogs;
    Clock& clock;
};
