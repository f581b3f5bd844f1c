// The numbers a pass reads when it starts: what it uses for each stored
// value, and the lines that name the values it can't use.
#include "server/StartSettings.h"
#include "ServerFixture.h"

namespace {

class StartSettingsTest : public ServerFixture {};

} // namespace

TEST_F(StartSettingsTest, WorkerCountIsBounded) {
    struct Case {
        const char* value;
        int workers;
    };
    // Numbers above the range come down to 256, while zero, negative numbers and texts that are no
    // number give 1. Leading zeros don't matter: "0065536999" counts as 65536999 and so gives 256.
    for (const Case& c : {Case{"", 1}, Case{"4", 4}, Case{"256", 256}, Case{"3000", 256}, Case{"0", 1},
                          Case{"-3", 1}, Case{"0065536999", 256}, Case{"1e308", 1}, Case{"abc", 1}}) {
        WriteIni(std::string("[SERVERADAPTER]\r\nNumberThreads=") + c.value + "\r\n");
        CConfig config;
        EXPECT_EQ(StartSettings::WorkerCount(config), c.workers) << c.value;
    }
    // A missing key has to give the same as the empty value above.
    WriteIni("[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\n");
    CConfig config;
    EXPECT_EQ(StartSettings::WorkerCount(config), 1);
}

TEST_F(StartSettingsTest, EveryUnusableValueIsNamedWithWhatIsUsedInstead) {
    // Mixes bad values with ones that must go unreported: the valid HttpPort and NachPort, the
    // empty SmtpServerPort, FtpPort=0 and the unknown key. ConfigPort has a letter O among its
    // digits, and DnsPort starts with a raw escape character.
    WriteIni("[SERVERADAPTER]\r\nNumberThreads=3000\r\n"
             "[PORTNUMBERS]\r\nConfigPort=25O6\r\nHttpPort=8080\r\nFtpPort=0\r\nSmtpServerPort=\r\nPnaProxy=65536\r\n"
             "DnsPort=\x1b[2J\r\nUnknownPort=x\r\n"
             "[DEBUGBRIDGE]\r\nVonPort=0\r\nNachPort=8080\r\n");
    CConfig config;
    // The whole list is compared, so the order of the lines counts too. The escape character must
    // come out as the visible text \x1b. A 0 is reported for VonPort but not for FtpPort; the
    // relay has no default port to fall back on and stays off.
    EXPECT_EQ(StartSettings::Problems(config),
              (std::vector<std::string>{
                  "[SERVERADAPTER] NumberThreads=\"3000\" ist keine Zahl von 1 bis 256; benutzt wird 256.",
                  "[PORTNUMBERS] ConfigPort=\"25O6\" ist keine Portnummer von 1 bis 65535; benutzt wird der "
                  "Standardport 2506.",
                  "[PORTNUMBERS] PnaProxy=\"65536\" ist keine Portnummer von 1 bis 65535; benutzt wird der "
                  "Standardport 1090.",
                  "[PORTNUMBERS] DnsPort=\"\\x1b[2J\" ist keine Portnummer von 1 bis 65535; benutzt wird der "
                  "Standardport 53.",
                  "[DEBUGBRIDGE] VonPort=\"0\" ist keine Portnummer von 1 bis 65535; das Relais (DebugBridge) "
                  "startet nicht.",
              }));
    StartSettings::Report(config);
    EXPECT_TRUE(WaitForLog("ConfigPort=\"25O6\""));

    // Usable values must produce no line at all.
    WriteIni("[SERVERADAPTER]\r\nNumberThreads=4\r\n[PORTNUMBERS]\r\nHttpPort=8080\r\n");
    CConfig good;
    EXPECT_TRUE(StartSettings::Problems(good).empty());
}
