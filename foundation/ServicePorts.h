#pragma once
// Where the daemon creates each service and the ports those services open,
// as the settings give them, and the clash of two of them on one port and
// transport: the second could not start, and the start-up would blame
// "another program". The daemon creates its services from PlaceServices;
// the administration pages and ixta-ini refuse a clash that
// FindPortClashes finds in the same places, and the daemon names the
// service that holds the port.
#include "foundation/ServiceKinds.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ConfigStore;

// What the plan and the check read: the stored settings, or a form's posted values over them.
struct PortSettings {
    // A key's value; empty when missing.
    std::function<std::string(const std::string& section, const std::string& key)> value;
    // The keys of a section, in file order.
    std::function<std::vector<std::string>(const std::string& section)> keys;
    // Whether an adapter's section has the switch set.
    std::function<bool(const std::string& address, const char* switchKey)> switchedOn;
};

// The settings as a configuration holds them; a switch is on at 1.
PortSettings StoredPortSettings(ConfigStore& config);

// The adapter texts of a [SERVERADAPTER] ServerIp value; "127.0.0.1" when it names none.
std::vector<std::string> AdapterTexts(std::string serverIp);

// One service the daemon creates.
struct ServicePlace {
    const ServiceKind* kind;
    std::string adapter;  // the adapter it is created for: its address text and its section
    bool switched;        // false for an administration service on loopback, which runs unasked
    std::string address;  // the address its sockets bind: the adapter's, or 0.0.0.0 (Binding)
    uint16_t port;        // its port key's port, or the kind's default; 0 for ports of a section of its own
};

// Every service of a pass, in creation order: the administration services
// on loopback, unless the adapter "0.0.0.0" (which takes loopback too) has
// its own switch for them on, then for each adapter of ServerIp its
// administration services (not again for "127.0.0.1") and the kinds its
// switches ask for.
std::vector<ServicePlace> PlaceServices(const PortSettings& settings);

// One port a service opens, and the setting that gives it.
struct PortUse {
    const ServiceKind* kind;
    uint16_t port;
    Transport transport;
    std::string section; // "PORTNUMBERS", "DEBUGBRIDGE", "TCPGATEWAY" or "UDPGATEWAY"; empty: a fixed port
    std::string key;     // the key there
    ServicePlace place;

    // The setting in words: "HttpPort in [PORTNUMBERS]", "Gate1 in
    // [TCPGATEWAY]", or for a fixed port "Remote (UDP-Port 4295)".
    std::string Setting() const;
};

struct PortClash {
    // Where the two meet: "127.0.0.1", or for a service on every address
    // "0.0.0.0 (jede Adresse, auch 127.0.0.1)".
    std::string address;
    PortUse first; // in creation order
    PortUse second;
};

// The port a port key's text gives: the default unless it is a port number.
uint16_t EffectivePort(const std::string& text, uint16_t defaultPort);

// Every port the placed services open, in creation order.
std::vector<PortUse> PortUses(const PortSettings& settings);

// Every pair of services on one port with a transport in common whose
// addresses meet: the same address, or 0.0.0.0 beside any other, except
// two servers of a kind that shares its port across adapters.
std::vector<PortClash> FindPortClashes(const PortSettings& settings);
