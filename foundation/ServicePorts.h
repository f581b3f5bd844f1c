#pragma once
// The ports the switches of an adapter's section open on that adapter, and
// the clash of two of them on one port: the second service could not start,
// and the start-up would blame "another program". The administration pages
// refuse such a pair and the daemon names the service that holds the port.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

struct ServicePort {
    const char* switchKey; // in the adapter's section
    const char* portKey;   // in [PORTNUMBERS]
    uint16_t defaultPort;  // when the port key is missing, 0 or no port
    bool datagram;         // UDP; a TCP and a UDP service may share a number
};

// Every port a switch opens; SmtpServer and SmtpsServer have switches of
// their own in the file, which the pages set with PopServer and PopsServer.
std::span<const ServicePort> ServicePorts();

struct PortClash {
    std::string address;
    uint16_t port;
    const ServicePort* first;  // in table order
    const ServicePort* second;
};

// The port a port key's text gives: the default unless it is a port number.
uint16_t EffectivePort(const std::string& text, uint16_t defaultPort);

// Every pair of services switched on for one address that would listen on
// the same port with the same transport. `portText` gives a port key's
// value as stored or posted, `switchedOn` whether an address runs a switch.
std::vector<PortClash> FindPortClashes(const std::vector<std::string>& addresses,
                                       const std::function<std::string(const char* portKey)>& portText,
                                       const std::function<bool(const std::string& address, const char* key)>& switchedOn);
