#pragma once
// A main window on fakes, driven tick by tick.
#include "tray/CMainWnd.h"
#include "tray/TrayFakes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class TrayFixture : public ::testing::Test {
protected:
    void Start(const std::string& given = "", std::vector<platform::InterfaceAddress> networks = {}) {
        window = std::make_unique<CMainWnd>(TrayPorts{icon, network, launcher, daemon, dialogs, clock}, given,
                                            TrustedSenders(given, std::move(networks)));
        window->Create(loop);
    }
    // One timer tick, `ms` after the last.
    void Tick(int64_t ms = CMainWnd::kPollIntervalMs) {
        clock.now += ms;
        window->OnTimer(CMainWnd::kPollTimer);
    }
    // Ticks every 200 ms for `ms`.
    void TickFor(int64_t ms) {
        for (int64_t passed = 0; passed < ms; passed += CMainWnd::kPollIntervalMs) Tick();
    }
    // Lets the current reply timer run out, then ticks once more.
    void Expire() { Tick(CMainWnd::kReplyTimeMs + 1); }
    // Finds the daemon on loopback.
    void Connect() {
        Tick();
        const SentDatagram* discovery = network.Last(remote::kOwnAddress);
        ASSERT_NE(discovery, nullptr);
        FakeNetwork::Answer(*discovery, FakeNetwork::Reply(discovery->Sequence(), 1, "127.0.0.1"));
        Tick();
        ASSERT_TRUE(window->Connected());
    }
    // Answers the latest status poll with a state byte.
    void AnswerState(uint8_t state) {
        Tick(); // sends the poll
        const SentDatagram* poll = network.Last(remote::kDialUpState);
        ASSERT_NE(poll, nullptr);
        FakeNetwork::Answer(*poll, FakeNetwork::Reply(poll->Sequence(), 1, "", state));
        Tick();
    }

    FakeIcon icon;
    FakeNetwork network;
    FakeLauncher launcher;
    FakeDaemonSetup daemon;
    FakeDialogs dialogs;
    FakeClock clock;
    FakeLoop loop;
    std::unique_ptr<CMainWnd> window;
};

inline platform::InterfaceAddress Network(const char* address, const char* mask) {
    platform::InterfaceAddress entry;
    entry.name = "eth0";
    inet_pton(AF_INET, address, &entry.address);
    inet_pton(AF_INET, mask, &entry.netmask);
    entry.up = true;
    return entry;
}
