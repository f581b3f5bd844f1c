#pragma once
// The IPv4 addresses of the machine's network interfaces.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct InterfaceAddress {
    std::string name;        // "lo", "eth0", "ppp0"
    uint32_t address = 0;    // network order
    uint32_t netmask = 0;    // network order
    uint32_t peer = 0;       // far end of a point-to-point link, network order; 0 otherwise
    bool up = false;         // administratively up and running
    bool pointToPoint = false;
};

// One entry per IPv4 address of every interface; empty when they can't be read.
std::vector<InterfaceAddress> ListInterfaceAddresses();

// The name of the interface that carries the address (network order); empty
// when none does.
std::string InterfaceOfAddress(uint32_t address);

// Ties a socket to one interface (SO_BINDTODEVICE): it then sees only that
// interface's datagrams, broadcasts included, and sends through it. The
// errno value on failure, else 0.
int BindSocketToInterface(int handle, const std::string& name);

} // namespace platform
