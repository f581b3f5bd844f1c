/*
 * Builds the configured TCP and UDP gateways and hands their ownership to the service table. Both
 * kinds take one path through the template, which differs only in gateway class, section name and
 * transport: the section's key list, the value of each key, the parsed entry, the gateway. An
 * unusable value or a socket error costs only its own entry.
 */
#include "proxy/ExtraGateways.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/GatewayLineEntry.h"
#include "foundation/StringHelpers.h"
#include "proxy/CTcpGateway.h"
#include "proxy/CUdpGateway.h"
#include "proxy/GatewayEntry.h"
#include "server/ServiceTable.h"

#include <memory>
#include <vector>

void ExtraGateways::Create(const ServiceSite& site, ServiceTable& table) {
    CreateSection<CTcpGateway>(site, table, GatewayLineEntry::kTcpSection, Transport::kTcp);
    CreateSection<CUdpGateway>(site, table, GatewayLineEntry::kUdpSection, Transport::kUdp);
}

template <class Gateway>
void ExtraGateways::CreateSection(const ServiceSite& site, ServiceTable& table, const char* section,
                                  Transport transport) {
    CConfig config;
    std::string keyList;
    // With a null key GetValue delivers the section's key names instead of a value. A section that
    // yields none simply means no gateways of this kind, so nothing is logged.
    if (!config.GetValue(section, nullptr, keyList)) return;
    std::vector<std::string> keys;
    CConfig::SplitConfigList(keyList, keys);
    for (const std::string& key : keys) {
        std::string value;
        // Empty names in the list and keys without a value are passed over silently.
        if (key.empty() || !config.GetValue(section, key.c_str(), value)) continue;
        GatewayEntry entry;
        if (!GatewayEntry::Parse(value, entry)) {
            g_LogFile.AddLine("Server.log", "Gateway-Eintrag [" + std::string(section) + "] " + StrPrintable(key) +
                                                " ungueltig, er wird uebergangen (Ports von 1 bis 65535 und ein "
                                                "Zielrechner): " + StrPrintable(value));
            continue;
        }
        // Construction and Add share the try, so a CSocketError from either is reported with the
        // entry's local port and the loop goes on. Other exceptions leave Create.
        try {
            table.Add(std::make_unique<Gateway>(site.address, entry.localPort, entry.targetHost, entry.targetPort,
                                                entry.noRightsCheck));
        } catch (const CSocketError& error) {
            table.ReportStartFailure(ServiceKinds::ExtraGateways(), error, entry.localPort, transport);
        }
    }
}
