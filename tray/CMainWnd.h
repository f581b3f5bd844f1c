#pragma once
// The tray program's main object: finds the daemon over the remote control,
// polls its state every 200 ms and shows it as one of six icon states, keeps
// the menu current, and carries out the menu's commands. Nothing here waits:
// every request is sent, and its reply looked for on later ticks.
#include "foundation/CLanguage.h"
#include "tray/CWind.h"
#include "tray/RemoteQuery.h"
#include "tray/TrayMenu.h"
#include "tray/TrayPorts.h"
#include "tray/TrustedSenders.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CMainWnd : public CWind {
public:
    static constexpr uint32_t kPollTimer = 12000;
    static constexpr uint32_t kPollIntervalMs = 200;
    static constexpr int64_t kReplyTimeMs = 1000;
    // How often the menu's privilege and dial-lock answers are asked anew.
    static constexpr int64_t kMenuRefreshMs = 1000;
    // Menu commands whose replies may be outstanding at once.
    static constexpr size_t kMaxPendingCommands = 16;

    // Icon states
    static constexpr int kNoDaemon = 1, kIdle = 2, kOnline = 3, kDialFailed = 4, kDialling = 5, kDialLock = 6;

    // `givenAddress`: the daemon's address from the command line, empty when none.
    CMainWnd(TrayPorts ports, const std::string& givenAddress, TrustedSenders trusted);

    void OnCreate() override;
    void OnTimer(uint32_t id) override;
    void OnMenuOpened() override;
    void OnCommand(uint32_t id) override;
    void OnTaskbarCreated() override;
    void OnDestroy() override;

    int IconState() const { return m_IconState; }
    bool Connected() const { return m_Connected; }
    const std::string& DaemonAddress() const { return m_DaemonAddress; }
    bool AutostartInstalled() const { return m_AutostartInstalled; }
    const std::vector<MenuItem>& Menu() const { return m_Menu; }

    // The administration pages named by a reply to command 8; nothing when the
    // reply carries no port.
    static std::optional<std::string> AdminUrl(const std::string& daemon, const remote::Reply& reply);

private:
    // The poll cycle: discovery while no daemon is known, status polls after.
    void PollDaemon();
    void SendDiscovery();
    void SendBroadcast(const remote::Request& request);
    void ReadDiscoveryReplies();
    void TakeDiscoveryReply(const uint8_t* data, int32_t size, const std::string& sender, uint16_t port);
    void SendStatusPoll();
    void ReadStatusReplies();
    void OnPollError(int32_t code);
    void LoseDaemon();
    void StartReplyTimer();
    bool ReplyTimerExpired() const;
    void SetIconState(int state);

    // The menu's background queries (privilege, dial lock) and commands.
    void PollMenuQueries();
    void StartMenuQueries();
    void DropMenuQueries();
    void PollCommands();
    // What a command's answer asks of the tray: the settings open the pages,
    // a refused privileged command is named.
    void OnCommandAnswered(const RemoteQuery& query);
    void SendCommand(uint8_t command);
    void RefreshMenu();

    // The daemon program, started through pkexec unless we are root.
    void RunDaemon(const char* option, Launcher::Ended ended = {});
    void ToggleAutostart();

    TrayPorts m_Ports;
    CLanguage m_Language;
    TrustedSenders m_Trusted;
    std::string m_GivenAddress;

    int32_t m_DiscoveryTries = 0;
    bool m_BroadcastBlocked = false;
    bool m_ProgramPresent = false;
    bool m_AutostartInstalled = false;
    uint16_t m_Sequence = 1;
    int m_IconState = 0;
    std::string m_DaemonAddress;
    int64_t m_ReplyDeadlineMs = 0;
    bool m_Connected = false;
    bool m_Waiting = false;
    std::unique_ptr<DatagramSocket> m_Socket;

    bool m_Privileged = false;
    bool m_DialLockOn = false;
    std::unique_ptr<RemoteQuery> m_PrivilegeQuery;
    std::unique_ptr<RemoteQuery> m_DialLockQuery;
    int64_t m_NextMenuRoundMs = 0;
    std::vector<std::unique_ptr<RemoteQuery>> m_Commands;
    std::vector<MenuItem> m_Menu;
};
