#pragma once
// Whether a client belongs to the machine's own networks: services that
// carry traffic onward serve, with rights off, only such clients.
#include "platform/NetworkInterfaces.h"

#include <cstdint>
#include <string>
#include <vector>

// `client` in network order; `adapters`: the texts of [SERVERADAPTER]
// ServerIp; `interfaces`: the machine's addresses with their masks. True for
// loopback (127.0.0.0/8) and for an address inside the network of an adapter,
// by the mask of the interface that carries it; an adapter "0.0.0.0" stands
// for every interface.
bool IsOnOwnNetworks(uint32_t client, const std::vector<std::string>& adapters,
                     const std::vector<platform::InterfaceAddress>& interfaces);

// The same for an address text, with the configured adapters and the
// machine's interfaces, read anew at most once a second; false for anything
// that is no IPv4 address.
bool IsOnOwnNetworks(const std::string& client);

// Whether a target address is this machine: services that carry traffic
// onward never connect to the machine's own addresses. True for 127.0.0.0/8,
// 0.0.0.0, a configured adapter, the dial-up link's address (`dialUp`, 0 when
// offline), and every address of every interface. `target` in network order.
bool IsOnThisMachine(uint32_t target, const std::vector<std::string>& adapters,
                     const std::vector<platform::InterfaceAddress>& interfaces, uint32_t dialUp);

// The same for an address text, with the configured adapters, the machine's
// interfaces (read at most once a second) and the current dial-up address;
// true for anything that is no IPv4 address, so an unparsed target is refused.
bool IsOnThisMachine(const std::string& target);

// Whether a sender's address is one of this machine's own: 127.0.0.0/8 or
// an address of one of its interfaces (never 0.0.0.0, nor an adapter no
// interface carries). The kernel drops a datagram from outside that claims
// such a source, so only a program of this machine can send from one.
// `sender` in network order.
bool IsOwnAddress(uint32_t sender, const std::vector<platform::InterfaceAddress>& interfaces);

// The same for an address text, with the machine's interfaces (read at most
// once a second); false for anything that is no IPv4 address.
bool IsOwnAddress(const std::string& sender);

// The machine's interface addresses, read anew at most once a second: asked
// for every proxied request, where listing them each time costs more than
// the request's own work.
std::vector<platform::InterfaceAddress> CurrentInterfaces();
