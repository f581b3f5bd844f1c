#include "foundation/CSettings.h"
#include "foundation/StartOnlySettings.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <cstdlib>

namespace {

class StartOnlySettingsTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("IXTA_LOCK_DIR", locks_.Path().c_str(), 1); }
    void TearDown() override { unsetenv("IXTA_LOCK_DIR"); }

    // Each text a file of its own, so that no reading is taken from a cache.
    std::vector<std::string> SnapshotOf(const std::string& text) {
        const std::string name = "Start" + std::to_string(++files_) + ".ini";
        dir_.Write(name, text);
        CSettings settings(dir_.File(name).c_str());
        return StartOnlySettings::Snapshot(settings);
    }

    TempDir dir_;
    TempDir locks_;
    int files_ = 0;
};

// A page writes a key the file lacked as it reads without it (empty, 0, a
// gateway's flag left off): the daemon runs the same, so nothing waits for
// a restart; a value that reads otherwise does.
TEST_F(StartOnlySettingsTest, ValuesAreComparedAsTheStartReadsThem) {
    const std::vector<std::string> missing = SnapshotOf(
        "[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\n[PORTNUMBERS]\r\nSocksPort=1081\r\n"
        "[TCPGATEWAY]\r\nGate1=8081,127.0.0.1,8080\r\n[127.0.0.1]\r\nHttpServer=1\r\n");
    struct Case {
        const char* text;
        bool differs;
    } cases[] = {
        {"[SERVERADAPTER]\r\nServerIp= 127.0.0.1 \r\n[PORTNUMBERS]\r\nSocksPort=01081\r\nDhcpServerPort=\r\n"
         "LdapServerPort=0\r\n[ALLGEMEIN]\r\nHttpsConfig=0\r\n[TCPGATEWAY]\r\nGate1=8081, 127.0.0.1, 8080,0\r\n"
         "[127.0.0.1]\r\nHttpServer=1\r\nFtpServer=0\r\n[RASPARAMETER]\r\nRasFlatNoTimeout=0\r\n",
         false},
        {"[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\n[PORTNUMBERS]\r\nSocksPort=1082\r\n"
         "[TCPGATEWAY]\r\nGate1=8081,127.0.0.1,8080\r\n[127.0.0.1]\r\nHttpServer=1\r\n",
         true},
        {"[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\n[PORTNUMBERS]\r\nSocksPort=1081\r\n"
         "[TCPGATEWAY]\r\nGate1=8081,127.0.0.1,8080,1\r\n[127.0.0.1]\r\nHttpServer=1\r\n",
         true},
        {"[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\n[PORTNUMBERS]\r\nSocksPort=1081\r\n"
         "[TCPGATEWAY]\r\nGate1=8081,127.0.0.1,8080\r\n[127.0.0.1]\r\nHttpServer=1\r\n[MAILPARAMETER]\r\n"
         "OnlyMailGateway=1\r\n",
         true},
    };
    for (const Case& c : cases) {
        const auto changed = StartOnlySettings::Changed(missing, SnapshotOf(c.text));
        EXPECT_EQ(!changed.empty(), c.differs) << c.text << (changed.empty() ? "" : changed.front());
    }
}

// How the running pass's snapshot reaches the pages.
TEST_F(StartOnlySettingsTest, ASnapshotSurvivesItsText) {
    const auto snapshot = SnapshotOf("[PORTNUMBERS]\r\nHttpPort=80\r\nSocksPort=1081\r\n[127.0.0.1]\r\nHttpServer=1\r\n");
    ASSERT_EQ(snapshot.size(), 3u);
    EXPECT_EQ(StartOnlySettings::FromText(StartOnlySettings::ToText(snapshot)), snapshot);
    EXPECT_TRUE(StartOnlySettings::FromText("").empty());
}

} // namespace
