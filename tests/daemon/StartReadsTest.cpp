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
// what each use looks at afresh. "[*]" stands for an adapter's section.
const std::set<std::string> kAlsoReadAtUse = {
    // The start names a DHCP range that gives nothing; each request reads them.
    "[*] DHCPRange", "[*] DHCPSubnetmask", "[*] DHCPGateway", "[*] DHCPBroadcastadresse",
    // The DNS server's first upstream and root hints; each query reads them afresh.
    "[DNSPARAMETER] DnsServer", "[DNSPARAMETER] RootNsServers",
    // The start names a missing web folder; each request reads the folders.
    "[HTTPSERVER] HttpBaseDir", "[HTTPSERVER] HttpsBaseDir",
    // The first master proxy; each connect through the line reads it again.
    "[PROXYSERVER] MasterProxy",
};

bool IsAdapterSection(const std::string& section) {
    return !section.empty() && section.find_first_not_of("0123456789.") == std::string::npos;
}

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
        const std::string asListed = IsAdapterSection(section) ? "[*] " + key : setting;
        EXPECT_TRUE(StartOnlySettings::Contains(section, key) || kAlsoReadAtUse.count(asListed))
            << setting << " is read while the services are made, but is not in the table of start-only settings";
    }
}
