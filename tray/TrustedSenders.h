#pragma once
// Whom the tray program believes when it looks for the daemon: this machine
// (loopback), the address it was given, and the machines on this machine's
// own networks. Anyone else could otherwise steer the browser to a page of
// their choice by answering the discovery broadcast.
#include "platform/NetworkInterfaces.h"

#include <cstdint>
#include <string>
#include <vector>

class TrustedSenders {
public:
    // The networks are read from the machine's interfaces.
    explicit TrustedSenders(std::string givenAddress);
    TrustedSenders(std::string givenAddress, std::vector<platform::InterfaceAddress> interfaces);

    bool Accepts(const std::string& sender);

private:
    bool IsGivenAddress(uint32_t sender);
    bool IsOnLocalNetwork(uint32_t sender) const;

    std::string m_Given;
    std::vector<platform::InterfaceAddress> m_Interfaces;
    // The given name's address once it has been looked up.
    uint32_t m_GivenResolved = 0;
    bool m_GivenLookedUp = false;
};
