#pragma once
// The ports the services of one address open, as the settings give them,
// and the clash of two of them on one port and transport: the second could
// not start, and the start-up would blame "another program". The
// administration pages and ixta-ini refuse such a pair; the daemon names
// the service that holds the port.
#include "foundation/ServiceKinds.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the check reads: the stored settings, or a form's posted values over them.
struct PortSettings {
    // A key's value; empty when missing.
    std::function<std::string(const std::string& section, const std::string& key)> value;
    // The keys of a section, in file order.
    std::function<std::vector<std::string>(const std::string& section)> keys;
    // Whether an adapter's section has the switch set.
    std::function<bool(const std::string& address, const char* switchKey)> switchedOn;
};

// One port a service opens on one address, and the setting that gives it.
struct PortUse {
    const ServiceKind* kind;
    uint16_t port;
    Transport transport;
    std::string section; // "PORTNUMBERS", "DEBUGBRIDGE", "TCPGATEWAY" or "UDPGATEWAY"; empty: a fixed port
    std::string key;     // the key there

    // The setting in words: "HttpPort in [PORTNUMBERS]", "Gate1 in
    // [TCPGATEWAY]", or for a fixed port "Remote (UDP-Port 4295)".
    std::string Setting() const;
};

struct PortClash {
    std::string address;
    PortUse first; // in creation order
    PortUse second;
};

// The port a port key's text gives: the default unless it is a port number.
uint16_t EffectivePort(const std::string& text, uint16_t defaultPort);

// Every port the services switched on for the address open, in creation order.
std::vector<PortUse> PortUsesAt(const std::string& address, const PortSettings& settings);

// Every pair of services of one address on the same port with a transport in common.
std::vector<PortClash> FindPortClashes(const std::vector<std::string>& addresses, const PortSettings& settings);
