#pragma once
// The daemon: runs passes of the server until it is told to stop; a restart
// request starts the next pass in the same process with the configuration
// read afresh.
#include "foundation/CLanguage.h"
#include "platform/Event.h"
#include "platform/InstanceLock.h"
#include "server/CNTService.h"

class CServer;
class ServiceTable;

class CIxtad : public CNTService {
public:
    CIxtad();

    void Run(int argc, char** argv) override;
    void OnStop() override;
    void OnShutdown() override { OnStop(); }

protected:
    // Takes the program folder's lock before the frame detaches, so that
    // "-f" in the folder of a running copy ends with its refusal.
    int RunInForeground(int argc, char** argv, bool hidden) override;

private:
    enum class PassEnd { Stop, Restart };
    enum class StartResult { Started, NoService, Failed };

    // The program folder's lock, taken before anything of the folder is
    // opened; false (with the refusal reported) when another copy runs there.
    bool TakeInstanceLock();
    PassEnd RunPass(bool firstPass);
    // Steps 1 to 9 of a pass; the core starts only when a service opened.
    StartResult StartUp(CServer& server, ServiceTable& services);
    // `onDefaults`: the pass started without a whole settings file.
    PassEnd WaitForEnd(CServer& server, bool onDefaults);
    // `started`: the pass said it started, so it says it stopped.
    void TearDown(CServer*& server, ServiceTable*& services, bool started);

    // The longest the pass rests without looking at the stop and restart
    // requests (each request wakes it at once, so this is only a safeguard),
    // and how often a pass on the defaults looks for the settings file.
    static constexpr std::chrono::seconds kEndCheck{5};

    platform::Event m_StopEvent;
    // Set by the stop and by the server's stop and restart requests.
    platform::Event m_PassEvent;
    CLanguage m_Language;
    platform::InstanceLock m_InstanceLock;
};
