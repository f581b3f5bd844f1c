/*
 * Works out from the settings which services run where, which ports they open and which of those
 * ports collide. PlaceServices turns the adapter list and the switches into places, PortUses
 * expands each place into its ports, and FindPortClashes compares those ports in pairs. Settings
 * are read only through the three functions of PortSettings, so the same calculation serves stored
 * values and values not yet saved. Creation order is kept from step to step, which is why the
 * first side of a clash is the service created earlier.
 */
#include "foundation/ServicePorts.h"

#include "foundation/ConfigStore.h"
#include "foundation/GatewayLineEntry.h"
#include "foundation/SettingValues.h"

namespace {

const char* const kLoopback = "127.0.0.1";
const char* const kAnyAddress = "0.0.0.0";
const char* const kPortSection = "PORTNUMBERS";
const char* const kDebugBridgeSection = "DEBUGBRIDGE";

bool Listed(const std::vector<std::string>& list, const std::string& text) {
    for (const std::string& item : list)
        if (item == text) return true;
    return false;
}

// Its port key's port, or its fixed port; 0 for ports of a section of its own.
uint16_t KindPort(const ServiceKind& kind, const PortSettings& settings) {
    return kind.portKey ? EffectivePort(settings.value(kPortSection, kind.portKey), kind.defaultPort)
                        : kind.defaultPort;
}

ServicePlace Place(const ServiceKind& kind, const std::string& adapter, bool switched, const PortSettings& settings) {
    const std::string address = kind.binding == Binding::kAnyAddress ? kAnyAddress : adapter;
    return {&kind, adapter, switched, address, KindPort(kind, settings)};
}

// kind may differ from place.kind: the PNA proxy is added under the RTSP proxy's place. The
// place's port then belongs to the other service, so the port is worked out anew from the kind's
// own key.
void AddUse(const ServicePlace& place, const ServiceKind& kind, const PortSettings& settings,
            std::vector<PortUse>& uses) {
    const uint16_t port = &kind == place.kind ? place.port : KindPort(kind, settings);
    if (kind.portKey)
        uses.push_back({&kind, port, kind.transport, kPortSection, kind.portKey, place});
    else if (port)
        uses.push_back({&kind, port, kind.transport, {}, {}, place});
}

// The relay listens only with both of its ports set.
void AddDebugBridge(const ServicePlace& place, const PortSettings& settings, std::vector<PortUse>& uses) {
    // Default 0 means that a missing or invalid VonPort yields no use at all, instead of a made-up
    // port.
    const uint16_t port = EffectivePort(settings.value(kDebugBridgeSection, "VonPort"), 0);
    if (port && EffectivePort(settings.value(kDebugBridgeSection, "NachPort"), 0))
        uses.push_back({place.kind, port, Transport::kTcp, kDebugBridgeSection, "VonPort", place});
}

void AddGateways(const ServicePlace& place, const char* section, Transport transport, const PortSettings& settings,
                 std::vector<PortUse>& uses) {
    // Every entry with a listening port becomes a use of its own, all sharing one place. Two
    // entries of a section with the same local port can thus clash with each other.
    for (const std::string& key : settings.keys(section))
        if (const auto port = GatewayLineEntry::Parse(settings.value(section, key)).ListeningPort())
            uses.push_back({place.kind, *port, transport, section, key, place});
}

// Whether the sockets of the two would take one another's port.
bool AddressesMeet(const PortUse& a, const PortUse& b) {
    const bool anyA = a.place.address == kAnyAddress;
    const bool anyB = b.place.address == kAnyAddress;
    // Each tied to its own interface, with the address shared on purpose.
    if (a.kind == b.kind && a.kind->binding == Binding::kAnyAddress && a.place.adapter != b.place.adapter)
        return false;
    return anyA || anyB || a.place.address == b.place.address;
}

std::string MeetingPoint(const PortUse& a, const PortUse& b) {
    if (a.place.address == b.place.address) return a.place.address;
    const std::string& other = a.place.address == kAnyAddress ? b.place.address : a.place.address;
    return std::string(kAnyAddress) + " (jede Adresse, auch " + other + ")";
}

} // namespace

// The functions hold a reference to config, so the store must outlive the returned settings.
PortSettings StoredPortSettings(ConfigStore& config) {
    return {[&config](const std::string& section, const std::string& key) {
                std::string value;
                config.GetValue(section, key, value);
                return value;
            },
            [&config](const std::string& section) {
                std::string list;
                std::vector<std::string> keys;
                // A null key asks for the section's key list instead of a value; if that fails,
                // the section counts as having no keys.
                if (config.GetValue(section.c_str(), nullptr, list)) ConfigStore::SplitConfigList(list, keys);
                return keys;
            },
            [&config](const std::string& address, const char* key) {
                return config.GetLong(address.c_str(), key) == 1;
            }};
}

std::vector<std::string> AdapterTexts(std::string serverIp) {
    std::vector<std::string> adapters;
    ConfigStore::SplitConfigList(serverIp, adapters);
    // Never leaves the list empty, so PlaceServices goes through its adapter loop at least once
    // and loopback's own section can still switch services on.
    if (adapters.empty()) adapters.push_back(kLoopback);
    return adapters;
}

std::vector<ServicePlace> PlaceServices(const PortSettings& settings) {
    const std::vector<std::string> adapters = AdapterTexts(settings.value("SERVERADAPTER", "ServerIp"));
    const bool anyAdapter = Listed(adapters, kAnyAddress);
    const auto takenByAny = [&](const ServiceKind& kind) {
        return anyAdapter && settings.switchedOn(kAnyAddress, kind.switchKey);
    };
    std::vector<ServicePlace> places;
    for (const ServiceKind* kind : ServiceKinds::AdministrationKinds())
        if (!takenByAny(*kind)) places.push_back(Place(*kind, kLoopback, false, settings));
    for (const std::string& adapter : adapters) {
        if (adapter != kLoopback)
            for (const ServiceKind* kind : ServiceKinds::AdministrationKinds())
                if (settings.switchedOn(adapter, kind->switchKey)) places.push_back(Place(*kind, adapter, true, settings));
        for (const ServiceKind& kind : ServiceKinds::AdapterKinds())
            if (settings.switchedOn(adapter, kind.switchKey)) places.push_back(Place(kind, adapter, true, settings));
    }
    return places;
}

std::string PortUse::Setting() const {
    if (section.empty()) return std::string(kind->key) + " (" + TransportName(transport) + "-Port " + std::to_string(port) + ")";
    return key + " in [" + section + "]";
}

uint16_t EffectivePort(const std::string& text, uint16_t defaultPort) {
    return ParsePortNumber(text).value_or(defaultPort);
}

std::vector<PortUse> PortUses(const PortSettings& settings) {
    std::vector<PortUse> uses;
    for (const ServicePlace& place : PlaceServices(settings)) {
        const ServiceKind& kind = *place.kind;
        // Compared by address, which works because places point at the very table rows that
        // DebugBridge and ExtraGateways return. These two kinds have no port key and default port
        // 0, so AddUse would add nothing for them.
        if (&kind == &ServiceKinds::DebugBridge()) {
            AddDebugBridge(place, settings, uses);
        } else if (&kind == &ServiceKinds::ExtraGateways()) {
            AddGateways(place, GatewayLineEntry::kTcpSection, Transport::kTcp, settings, uses);
            AddGateways(place, GatewayLineEntry::kUdpSection, Transport::kUdp, settings, uses);
        } else {
            AddUse(place, kind, settings, uses);
            // The PNA proxy starts with the RTSP proxy, on its own port key.
            if (std::string_view(kind.key) == ServiceKinds::kPnaProxy.switchKey)
                AddUse(place, ServiceKinds::kPnaProxy, settings, uses);
        }
    }
    return uses;
}

std::vector<PortClash> FindPortClashes(const PortSettings& settings) {
    std::vector<PortClash> clashes;
    const std::vector<PortUse> uses = PortUses(settings);
    // Each pair is compared once, the earlier use first; three uses of one port that all meet give
    // three clashes, not one.
    for (size_t second = 0; second < uses.size(); ++second)
        for (size_t first = 0; first < second; ++first) {
            const PortUse& a = uses[first];
            const PortUse& b = uses[second];
            // HttpPort set to 8080 beside a proxy server on its default 8080 clashes on a shared
            // adapter: the ports are equal, both are TCP (1 & 1) and the address is the same.
            if (a.port == b.port && SharesTransport(a.transport, b.transport) && AddressesMeet(a, b))
                clashes.push_back({MeetingPoint(a, b), a, b});
        }
    return clashes;
}
