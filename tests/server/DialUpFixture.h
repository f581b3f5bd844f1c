#pragma once
// A working folder with a scripted dialer, a hand-set clock and a short poll
// period for the process-wide line g_RasConnection, a registry file of the
// test's own, and an unstarted server with one idle service, so that the
// dial-up operations of CServerFunktion can be driven without a modem.
#include "platform/ScriptedDialer.h"
#include "server/CRasConnection.h"
#include "server/CServer.h"
#include "server/CServerFunktion.h"
#include "support/IdleService.h"
#include "RightsTestSupport.h"
#include "ServerFixture.h"

#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

class DialUpFixture : public ServerFixture {
protected:
    static constexpr std::chrono::milliseconds kPeriod{2};

    void SetUp() override {
        ServerFixture::SetUp();
        setenv("IXTA_REGISTRY_FILE", dir.File("Registry.dat").c_str(), 1);
        std::filesystem::create_directory(dir.File("dialer"));
        clock = LocalTime(2024, 3, 13, 12, 0); // a Wednesday, noon
        AttachScriptedDialer(g_RasConnection);
        Build();
    }
    void TearDown() override {
        g_RasConnection.HangUp();
        while (g_RasConnection.RemoveUser() > 0) {
        }
        g_RasConnection.SetNoIdleTimeout(0);
        g_RasConnection.LogTotalTime();
        g_RasConnection.SetDialer(nullptr);
        g_RasConnection.SetTiming({});
        if (CServerFunktion::IsDialLocked()) CServerFunktion::ToggleDialLock();
        TearDownServer();
        unsetenv("IXTA_REGISTRY_FILE");
        ServerFixture::TearDown();
    }

    void Build() {
        server = std::make_unique<CServer>(1);
        service = std::make_unique<IdleService>();
        server->AddFunktion(service.get());
    }
    void TearDownServer() {
        server.reset();
        service.reset();
        g_Server = nullptr;
    }

    void AttachScriptedDialer(CRasConnection& line) {
        line.SetDialer(std::make_unique<platform::ScriptedDialer>(dir.File("dialer")));
        line.SetTiming({[this] { return clock.load(); }, kPeriod});
    }


    // Script files of the dialer.
    void Script(const std::string& name, const std::string& text) { dir.Write("dialer/" + name, text); }
    bool LineFileExists(const std::string& entry) { return std::filesystem::exists(dir.File("dialer/" + entry + ".up")); }
    std::string Calls() { return dir.Read("dialer/calls.log"); }
    static int Count(const std::string& text, const std::string& part) {
        int count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
        return count;
    }
    std::string FlushedLog(const std::string& name = "Server.log") {
        g_LogFile.FlushAndStop();
        return dir.Read("Logfiles/" + name);
    }

    std::atomic<int64_t> clock{0};
    std::unique_ptr<CServer> server;
    std::unique_ptr<IdleService> service;
};
