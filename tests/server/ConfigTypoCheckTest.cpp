/*
 * Feeds ini texts to the typo check and compares the findings, in order, with the expected ones.
 * Each test passes a whole ini to Found, which writes it, reads the adapter list from the same
 * configuration and turns each finding into one line of text.
 */
#include "ServerFixture.h"
#include "server/ConfigTypoCheck.h"
#include "server/ServiceTable.h"

namespace {

using Finding = ConfigTypoCheck::Finding;

class ConfigTypoCheckTest : public ServerFixture {
protected:
    std::vector<std::string> Found(const std::string& ini) {
        WriteIni(ini);
        CConfig config;
        std::vector<std::string> lines;
        // An empty key means the section itself is unknown, giving "[PORTNUMBER]"; otherwise the
        // line reads "[portnumbers] HtpPort".
        for (const Finding& finding : ConfigTypoCheck::Find(config, ReadAdapterList(config)))
            lines.push_back(finding.key.empty() ? "[" + finding.section + "]"
                                                : "[" + finding.section + "] " + finding.key);
        return lines;
    }
};

TEST_F(ConfigTypoCheckTest, MisspeltSectionsAndKeysAreFoundOnce) {
    EXPECT_EQ(Found("[SERVERADAPTER]\r\nServerIp=127.0.0.1,10.0.0.1\r\nNumberThreds=2\r\n"
                    "[PORTNUMBER]\r\nHttpPort=8080\r\n"
                    "[portnumbers]\r\nHttpPort=8080\r\nHtpPort=8080\r\n"
                    "[127.0.0.1]\r\nHttpServer=1\r\nHtpServer=1\r\nDHCPRange=1,2\r\n"
                    "[10.0.0.2]\r\nHttpServer=1\r\n"
                    "[PORTNUMBER]\r\nFtpPort=2121\r\n"),
              (std::vector<std::string>{"[SERVERADAPTER] NumberThreds", "[PORTNUMBER]", "[portnumbers] HtpPort",
                                        "[127.0.0.1] HtpServer", "[10.0.0.2]"}));
}

TEST_F(ConfigTypoCheckTest, EveryKeyTheDaemonReadsPassesAndOpenSectionsAreNotChecked) {
    std::string adapter = "[127.0.0.1]\r\nAdminTool=1\r\nConfiguration=1\r\nSmtpServer=1\r\nDHCPRange=1,2\r\n";
    std::string ports = "[PORTNUMBERS]\r\nConfigPort=1\r\nPnaProxy=2\r\n";
    for (const ServiceKind& kind : ServiceKinds::AdapterKinds()) {
        adapter += std::string(kind.key) + "=1\r\n";
        // A kind may have no port key, and building a std::string from null is undefined.
        if (kind.portKey) ports += std::string(kind.portKey) + "=1\r\n";
    }
    std::string ini = "[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\nNumberThreads=2\r\n" + ports + adapter;
    ini += "[MAILPARAMETER]\r\nAnythingAtAll=1\r\n[HTTPHOST]\r\nwww.local=www\r\n";
    EXPECT_EQ(Found(ini), std::vector<std::string>{});
}

} // namespace
