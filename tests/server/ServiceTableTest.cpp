#include "server/CServer.h"
#include "server/CServerFunktion.h"
#include "server/ServiceTable.h"
#include "ServerFixture.h"

#include <arpa/inet.h>
#include <map>
#include <vector>

namespace {

class NullService : public CServerFunktion {
public:
    int HandleConnection(CConnection*) override { return 0; }
};

struct Created {
    std::string kind;
    std::string adapter;
    uint16_t port;
};

class ServiceTableTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        for (const char* kind : {"Remote", "Monitor", "ConfigWeb", "HttpServer", "FtpServer", "SmtpServer"}) {
            ServiceTable::SetFactory(kind, [this, kind](const ServiceSite& site, ServiceTable& table) {
                // Throws before anything is noted or added, so a refused service is missing from
                // both created and the table. With refusedPort at 0 no port is refused.
                if (refusedPort && site.port == refusedPort) throw CSocketError(10048, 0);
                created.push_back({kind, site.adapterText, site.port});
                // One Add for each note keeps table.Size() equal to created.size(), which Run
                // checks.
                table.Add(std::make_unique<NullService>());
            });
        }
    }
    std::vector<Created> Run(const std::string& ini) {
        WriteIni(ini);
        // The factories append to this member, and a test may call Run several times.
        created.clear();
        CServer server(1);
        ServiceTable table(server);
        CConfig config;
        table.CreateAll(config, false);
        EXPECT_EQ(table.Size(), created.size());
        return created;
    }
    static std::vector<std::string> Names(const std::vector<Created>& list) {
        std::vector<std::string> names;
        for (const auto& c : list) names.push_back(c.kind + "@" + c.adapter + ":" + std::to_string(c.port));
        return names;
    }

    std::vector<Created> created;
    uint16_t refusedPort = 0;
};

using NameList = std::vector<std::string>;

} // namespace

TEST_F(ServiceTableTest, EmptyAdapterListMeansLoopbackOnce) {
    // The section asks for services that loopback gets even without being asked, and still each
    // appears once.
    auto list = Run("[SERVERADAPTER]\r\nServerIp=\r\n[127.0.0.1]\r\nAdminTool=1\r\nConfiguration=1\r\n");
    EXPECT_EQ(Names(list), (NameList{"Remote@127.0.0.1:4295", "Monitor@127.0.0.1:4295", "ConfigWeb@127.0.0.1:2506"}));
}

TEST_F(ServiceTableTest, AnyAddressTakesOverTheAdministrationServices) {
    // ConfigPort=65536 is one above the highest port, so ConfigWeb is expected on its default
    // 2506. Loopback gets no administration services of its own here.
    auto list = Run("[SERVERADAPTER]\r\nServerIp=0.0.0.0\r\n[PORTNUMBERS]\r\nConfigPort=65536\r\n"
                    "[0.0.0.0]\r\nAdminTool=1\r\nConfiguration=1\r\n");
    EXPECT_EQ(Names(list), (NameList{"Remote@0.0.0.0:4295", "Monitor@0.0.0.0:4295", "ConfigWeb@0.0.0.0:2506"}));

    list = Run("[SERVERADAPTER]\r\nServerIp=0.0.0.0\r\n");
    EXPECT_EQ(Names(list), (NameList{"Remote@127.0.0.1:4295", "Monitor@127.0.0.1:4295", "ConfigWeb@127.0.0.1:2506"}));
}

// A value that is no port gives the default, never the digits in front of
// a typing error nor a port taken modulo 65536 (0: any free port).
TEST_F(ServiceTableTest, PortsThatAreNoPortsFallBackToTheDefault) {
    struct Case {
        std::string value;
        uint16_t port;
    };
    // "8O80" has a letter O in it, so reading just the leading digits would give port 8. Blanks
    // around a number are accepted, as " 8080 " shows.
    for (const Case& c : {Case{"", 80}, Case{"0", 80}, Case{"-5", 80}, Case{"70000", 80}, Case{"65536", 80},
                          Case{"8O80", 80}, Case{"1|a|b", 80}, Case{"1e308", 80}, Case{" 8080 ", 8080},
                          Case{"65535", 65535}}) {
        auto list = Run("[PORTNUMBERS]\r\nHttpPort=" + c.value + "\r\nConfigPort=3000\r\n[127.0.0.1]\r\nHttpServer=1\r\n");
        ASSERT_EQ(list.size(), 4u) << c.value;
        // Remote and Monitor take places 0 and 1, ConfigWeb 2 and HttpServer 3. ConfigPort is
        // valid in each case, so this shows that a bad HttpPort leaves the other port alone.
        EXPECT_EQ(list[2].port, 3000);
        EXPECT_EQ(list[3].port, c.port) << c.value;
    }
}

TEST_F(ServiceTableTest, EveryAdapterGetsItsOwnServicesInTableOrder) {
    auto list = Run("[SERVERADAPTER]\r\nServerIp=127.0.0.1,127.0.0.2\r\n"
                    "[127.0.0.1]\r\nSmtpServer=1\r\nHttpServer=1\r\nAdminTool=1\r\n"
                    "[127.0.0.2]\r\nAdminTool=1\r\nConfiguration=1\r\nFtpServer=1\r\nHttpServer=2\r\n");
    EXPECT_EQ(Names(list), (NameList{"Remote@127.0.0.1:4295", "Monitor@127.0.0.1:4295", "ConfigWeb@127.0.0.1:2506",
                                  "HttpServer@127.0.0.1:80", "SmtpServer@127.0.0.1:25", "Remote@127.0.0.2:4295",
                                  "Monitor@127.0.0.2:4295", "ConfigWeb@127.0.0.2:2506", "FtpServer@127.0.0.2:21"}));
}

TEST_F(ServiceTableTest, FailuresAndMissingKindsAreLoggedAndStartUpGoesOn) {
    // Port 80 makes the HttpServer factory throw, and SetUp sets no factory for NntpServer.
    // FtpServer must be created in spite of both.
    refusedPort = 80;
    auto list = Run("[127.0.0.1]\r\nHttpServer=1\r\nFtpServer=1\r\nNntpServer=1\r\n");
    EXPECT_EQ(Names(list), (NameList{"Remote@127.0.0.1:4295", "Monitor@127.0.0.1:4295", "ConfigWeb@127.0.0.1:2506",
                                  "FtpServer@127.0.0.1:21"}));
    EXPECT_TRUE(WaitForLog("Netzwerks - Fehler: 10048 aufgetreten beim Start des Http-Ports."));
    // The log is compared byte by byte: \xFC is the single Latin-1 byte for the umlaut, not its
    // UTF-8 form.
    EXPECT_TRUE(WaitForLog("Dienst NntpServer ist in dieser Version nicht verf\xFCgbar."));
}
