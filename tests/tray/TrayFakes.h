/*
 * Records what the tray core asks of its ports and lets a test script what comes back. FakeNetwork
 * opens FakeSockets; a send lands in `sent` together with the state of its socket, so Answer can
 * put a reply into the very inbox that ReadFrom empties. The icon, launcher, dialogs and loop note
 * their calls for the test to look at. Nothing moves by itself: the test advances FakeClock::now,
 * calls the window's timer method and ends launched programs with End.
 */
#pragma once
// Stand-ins for the desktop and the system, so the tray's core runs on a
// fake clock against scripted datagrams.
#include "foundation/CSocketError.h"
#include "tray/CWindowApp.h"
#include "tray/TrayPorts.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct FakeDatagram {
    std::vector<uint8_t> bytes;
    std::string sender;
    uint16_t port;
};

// Shared between a FakeSocket and the datagrams it sent, so a reply can still be queued when the
// socket itself is gone.
struct FakeSocketState {
    std::deque<FakeDatagram> inbox;
    bool broadcast = false;
};

struct SentDatagram {
    std::shared_ptr<FakeSocketState> socket;
    std::string host;
    uint16_t port = 0;
    std::vector<uint8_t> bytes;
    // The switch as it stood at the send, since the core turns it off again right after a
    // broadcast.
    bool broadcast = false;

    // High byte first: bytes 0x12 and 0x34 give 0x1234. Needs at least two bytes, and Command
    // three.
    uint16_t Sequence() const { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }
    uint8_t Command() const { return bytes[2]; }
};

class FakeNetwork : public DatagramNetwork {
public:
    std::vector<SentDatagram> sent;
    // Sends to these hosts fail with the code.
    std::map<std::string, int32_t> failingHosts;
    int32_t failOpen = 0;
    int opened = 0;
    // While set, status polls are answered at once with this state byte.
    std::optional<uint8_t> liveState;

    std::unique_ptr<DatagramSocket> Open() override;

    // Delivers a reply to the socket that sent `request`.
    static void Answer(const SentDatagram& request, const std::vector<uint8_t>& reply,
                       const std::string& sender = "127.0.0.1", uint16_t port = 4295) {
        request.socket->inbox.push_back({reply, sender, port});
    }
    // The daemon's reply layout: sequence, status, n, payload, value byte.
    static std::vector<uint8_t> Reply(uint16_t sequence, uint8_t status, const std::string& payload,
                                      uint8_t value = 0) {
        // Reply(0x0102, 1, "ab", 3) gives 01 02 01 02 'a' 'b' 03. The value follows the payload,
        // so it sits at offset 4, where the parser looks for it, only when the payload is empty.
        std::string bytes{static_cast<char>(sequence >> 8), static_cast<char>(sequence & 0xFF),
                          static_cast<char>(status), static_cast<char>(payload.size())};
        bytes += payload;
        bytes += static_cast<char>(value);
        return {bytes.begin(), bytes.end()};
    }
    // The last request of a command, or null.
    const SentDatagram* Last(uint8_t command) const {
        // The pointer goes into `sent` and is good only until the next send; copy the datagram to
        // keep it.
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->Command() == command) return &*it;
        return nullptr;
    }
    size_t Count(uint8_t command) const {
        size_t count = 0;
        for (const SentDatagram& datagram : sent) count += datagram.Command() == command;
        return count;
    }
};

class FakeSocket : public DatagramSocket {
public:
    FakeSocket(FakeNetwork& network) : m_Network(network), m_State(std::make_shared<FakeSocketState>()) {}

    void SendTo(const std::string& host, uint16_t port, const uint8_t* data, size_t length) override {
        // Throws before recording, so a failed send leaves `sent` as it was.
        if (auto it = m_Network.failingHosts.find(host); it != m_Network.failingHosts.end())
            throw CSocketError(host, "SendTo", it->second, 0);
        m_Network.sent.push_back({m_State, host, port, {data, data + length}, m_State->broadcast});
        const SentDatagram& sent = m_Network.sent.back();
        // The reply names the host that was asked as its sender, because the core takes status
        // replies only from the daemon's address. It waits in the inbox for the next read.
        if (m_Network.liveState && sent.Command() == 2)
            FakeNetwork::Answer(sent, FakeNetwork::Reply(sent.Sequence(), 1, "", *m_Network.liveState), host);
    }
    int32_t ReadFrom(uint8_t* buffer, uint32_t size, std::string& sender, uint16_t& senderPort) override {
        if (m_State->inbox.empty()) return -1;
        FakeDatagram datagram = m_State->inbox.front();
        // Removed before the size check, so a datagram that is too big is used up and the next
        // read gets the one behind it. 10040 is WSAEMSGSIZE.
        m_State->inbox.pop_front();
        if (datagram.bytes.size() > size) throw CSocketError(10040, 0);
        std::copy(datagram.bytes.begin(), datagram.bytes.end(), buffer);
        sender = datagram.sender;
        senderPort = datagram.port;
        return static_cast<int32_t>(datagram.bytes.size());
    }
    void SetBroadcast(bool on) override { m_State->broadcast = on; }

private:
    FakeNetwork& m_Network;
    std::shared_ptr<FakeSocketState> m_State;
};

// Stands below FakeSocket because make_unique needs the complete class.
inline std::unique_ptr<DatagramSocket> FakeNetwork::Open() {
    if (failOpen) throw CSocketError(failOpen, 0);
    ++opened;
    return std::make_unique<FakeSocket>(*this);
}

class FakeIcon : public TrayIcon {
public:
    int adds = 0;
    int changes = 0;
    int state = 0;
    bool shown = false;
    std::vector<MenuItem> menu;
    int menus = 0;

    void Add(int newState) override {
        ++adds;
        state = newState;
        shown = true;
    }
    void SetState(int newState) override {
        ++changes;
        state = newState;
    }
    void Remove() override { shown = false; }
    void SetMenu(const std::vector<MenuItem>& newMenu) override {
        ++menus;
        menu = newMenu;
    }
};

class FakeLauncher : public Launcher {
public:
    struct Started {
        std::vector<std::string> argv;
        Ended ended;
    };
    std::vector<Started> started;
    bool refuse = false;

    // A refused start keeps nothing and doesn't call `ended`; RunDaemon does that itself with -1.
    bool Start(const std::vector<std::string>& argv, Ended ended) override {
        if (refuse) return false;
        started.push_back({argv, std::move(ended)});
        return true;
    }
    void ReapEnded() override {}
    // The last started program ends.
    void End(int code = 0) {
        // The entry stays in `started`, so a second End runs the same callback again. At least one
        // program must have been started, as back() on an empty vector is undefined.
        if (started.back().ended) started.back().ended(code);
    }
};

class FakeDaemonSetup : public DaemonSetup {
public:
    bool present = true;
    // CMainWnd reads this and `present` in its constructor, so a test sets them before Start;
    // `installed` is read again when an autostart program has ended.
    bool installed = false;
    bool root = true;
    std::string ProgramPath() const override { return "/opt/ixta/Ixtad"; }
    bool ProgramPresent() const override { return present; }
    bool AutostartInstalled() const override { return installed; }
    bool UserIsRoot() const override { return root; }
};

class FakeDialogs : public Dialogs {
public:
    std::vector<std::string> shown; // "caption: text"
    bool answerYes = false;
    void ShowError(const std::string& text, const std::string& caption) override {
        shown.push_back(caption + ": " + text);
    }
    bool AskYesNo(const std::string& text, const std::string& caption) override {
        shown.push_back(caption + ": " + text);
        return answerYes;
    }
};

class FakeClock : public Clock {
public:
    int64_t now = 1'000'000;
    int64_t NowMs() const override { return now; }
};

class FakeLoop : public MessageLoop {
public:
    std::map<uint32_t, uint32_t> timers;
    bool quitPosted = false;
    bool ran = false;
    void SetTimer(CWind&, uint32_t id, uint32_t milliseconds) override { timers[id] = milliseconds; }
    void KillTimer(uint32_t id) override { timers.erase(id); }
    void PostQuit() override { quitPosted = true; }
    void Run() override { ran = true; }
};
