#pragma once
// Whether a destination lies on a network of one of the daemon's adapters,
// so that it is reached without the dial-up line.
#include "platform/NetworkInterfaces.h"

#include <string>
#include <vector>

// `configured`: the adapter addresses of [SERVERADAPTER] ServerIp;
// `interfaces`: the machine's interface addresses with their network masks.
// True when the host needs no line; `adapter` then names the address to bind
// to ("0.0.0.0" for a bare local name without a dot). An adapter counts only
// with the mask of the interface that carries its address, so 192.168.1.20 is
// not on the network of 192.168.10.1/24.
bool MatchLocalAdapter(const std::string& host, const std::vector<std::string>& configured,
                       const std::vector<platform::InterfaceAddress>& interfaces, std::string& adapter);
