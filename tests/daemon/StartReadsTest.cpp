// Which settings the daemon reads only while it makes its services: each of
// them is one of the start-only settings, which the pages mark, `ixta-ini
// set` names and the README lists; every other setting must be read again
// at its use, or a change would silently wait for a restart.
#include "daemon/ServiceFactories.h"
#include "foundation/CConfig.h"
#include "foundation/ServiceKinds.h"
#include "foundation/StartOnlySettings.h"
#include "foundation/StringHelpers.h"
#include "platform/FileSystem.h"
#include "server/CServer.h"
#include "server/ServiceTable.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

// Settings that making a service reads and its users read again at each
// use: the first reading only names a problem in "Server.log" or sets up
// what each use looks at afresh.
const std::set<std::string> kAlsoReadAtUse = {
};

std::string EveryServiceOnLoopback() {
    std::string ini = "[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\nNumberThreads=2\r\n\r\n[127.0.0.1]\r\n";
    for (const ServiceKind* kind : ServiceKinds::AllKinds()) ini += std::string(kind->switchKey) + "=1\r\n";
    return ini;
}

} // namespace

TEST(StartReads, EverySettingReadOnlyWhileTheServicesAreMadeIsAStartOnlySetting) {
    const std::string folder = platform::ProgramFolder();
    std::ofstream(folder + "/Ixta.ini", std::ios::binary) << EveryServiceOnLoopback();
    CConfig config((folder + "/Ixta.ini").c_str());
    RegisterServiceFactories();

    std::set<std::string> read;
    const ConfigStore::ReadWatch watch = [&read](std::string_view section, std::string_view key) {
        read.insert("[" + std::string(section) + "] " + std::string(key));
    };
    CServer server(1);
    ServiceTable table(server);
    ConfigStore::SetReadWatch(&watch);
    table.CreateAll(config, false);
    ConfigStore::SetReadWatch(nullptr);
    EXPECT_GT(table.Size(), 10u);
    table.DeleteAll();

    for (const std::string& setting : read) {
        const size_t close = setting.find(']');
        const std::string section = setting.substr(1, close - 1), key = setting.substr(close + 2);
        if (section.empty() || key.empty()) continue;
        EXPECT_TRUE(StartOnlySettings::Contains(section, key) || kAlsoReadAtUse.count(setting))
            << setting << " is read while the services are made, but is not in the table of start-only settings";
    }
}
