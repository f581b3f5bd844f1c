#include "foundation/ServicePorts.h"

#include "foundation/GatewayLineEntry.h"
#include "foundation/SettingValues.h"

namespace {

const char* const kLoopback = "127.0.0.1";
const char* const kPortSection = "PORTNUMBERS";
const char* const kDebugBridgeSection = "DEBUGBRIDGE";

// The administration services run on loopback whatever its switches say.
bool RunsAt(const ServiceKind& kind, const std::string& address, const PortSettings& settings) {
    const bool admin = &kind == &ServiceKinds::kRemote || &kind == &ServiceKinds::kMonitor ||
                       &kind == &ServiceKinds::kConfigWeb;
    return (admin && address == kLoopback) || settings.switchedOn(address, kind.switchKey);
}

void AddKind(const ServiceKind& kind, const PortSettings& settings, std::vector<PortUse>& uses) {
    if (kind.portKey)
        uses.push_back({&kind, EffectivePort(settings.value(kPortSection, kind.portKey), kind.defaultPort),
                        kind.transport, kPortSection, kind.portKey});
    else if (kind.defaultPort)
        uses.push_back({&kind, kind.defaultPort, kind.transport, {}, {}});
}

// The relay listens only with both of its ports set.
void AddDebugBridge(const PortSettings& settings, std::vector<PortUse>& uses) {
    const uint16_t port = EffectivePort(settings.value(kDebugBridgeSection, "VonPort"), 0);
    if (port && EffectivePort(settings.value(kDebugBridgeSection, "NachPort"), 0))
        uses.push_back({&ServiceKinds::DebugBridge(), port, Transport::kTcp, kDebugBridgeSection, "VonPort"});
}

void AddGateways(const char* section, Transport transport, const PortSettings& settings, std::vector<PortUse>& uses) {
    for (const std::string& key : settings.keys(section))
        if (const auto port = GatewayLineEntry::Parse(settings.value(section, key)).ListeningPort())
            uses.push_back({&ServiceKinds::ExtraGateways(), *port, transport, section, key});
}

} // namespace

std::string PortUse::Setting() const {
    if (section.empty()) return std::string(kind->key) + " (" + TransportName(transport) + "-Port " + std::to_string(port) + ")";
    return key + " in [" + section + "]";
}

uint16_t EffectivePort(const std::string& text, uint16_t defaultPort) {
    return ParsePortNumber(text).value_or(defaultPort);
}

std::vector<PortUse> PortUsesAt(const std::string& address, const PortSettings& settings) {
    std::vector<PortUse> uses;
    for (const ServiceKind* kind : {&ServiceKinds::kRemote, &ServiceKinds::kMonitor, &ServiceKinds::kConfigWeb})
        if (RunsAt(*kind, address, settings)) AddKind(*kind, settings, uses);
    for (const ServiceKind& kind : ServiceKinds::AdapterKinds()) {
        if (!RunsAt(kind, address, settings)) continue;
        if (&kind == &ServiceKinds::DebugBridge()) {
            AddDebugBridge(settings, uses);
        } else if (&kind == &ServiceKinds::ExtraGateways()) {
            AddGateways(GatewayLineEntry::kTcpSection, Transport::kTcp, settings, uses);
            AddGateways(GatewayLineEntry::kUdpSection, Transport::kUdp, settings, uses);
        } else {
            AddKind(kind, settings, uses);
            if (std::string_view(kind.key) == ServiceKinds::kPnaProxy.switchKey)
                AddKind(ServiceKinds::kPnaProxy, settings, uses);
        }
    }
    return uses;
}

std::vector<PortClash> FindPortClashes(const std::vector<std::string>& addresses, const PortSettings& settings) {
    std::vector<PortClash> clashes;
    for (const std::string& address : addresses) {
        const std::vector<PortUse> uses = PortUsesAt(address, settings);
        for (size_t second = 0; second < uses.size(); ++second)
            for (size_t first = 0; first < second; ++first)
                if (uses[first].port == uses[second].port &&
                    SharesTransport(uses[first].transport, uses[second].transport))
                    clashes.push_back({address, uses[first], uses[second]});
    }
    return clashes;
}
