/*
 * Decides whether a datagram's sender is to be believed by testing its address against loopback,
 * the given address and the interfaces' networks, in that order. Addresses stay in network byte
 * order, as inet_pton delivers them.
 */
#include "tray/TrustedSenders.h"

#include "foundation/CStdSocket.h"

#include <arpa/inet.h>

#include <utility>

namespace {

bool ParseAddress(const std::string& text, uint32_t& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    address = parsed.s_addr;
    return true;
}

bool IsLoopback(uint32_t address) { return (ntohl(address) >> 24) == 127; }

} // namespace

TrustedSenders::TrustedSenders(std::string givenAddress)
    : TrustedSenders(std::move(givenAddress), platform::ListInterfaceAddresses()) {}

TrustedSenders::TrustedSenders(std::string givenAddress, std::vector<platform::InterfaceAddress> interfaces)
    : m_Given(std::move(givenAddress)), m_Interfaces(std::move(interfaces)) {}

bool TrustedSenders::Accepts(const std::string& sender) {
    uint32_t address = 0;
    if (!ParseAddress(sender, address)) return false;
    return IsLoopback(address) || IsGivenAddress(address) || IsOnLocalNetwork(address);
}

bool TrustedSenders::IsGivenAddress(uint32_t sender) {
    if (m_Given.empty()) return false;
    uint32_t given = 0;
    if (ParseAddress(m_Given, given)) return given == sender;
    // A host name is looked up once, when the first reply needs it.
    if (!m_GivenLookedUp) {
        // Only a successful lookup sets the flag; after a failure the next sender to get here
        // triggers another.
        m_GivenLookedUp = CStdSocket::ResolveHost(m_Given, m_GivenResolved);
    }
    return m_GivenLookedUp && m_GivenResolved == sender;
}

bool TrustedSenders::IsOnLocalNetwork(uint32_t sender) const {
    for (const platform::InterfaceAddress& entry : m_Interfaces) {
        // A zero mask would take in the whole Internet.
        if (!entry.up || entry.netmask == 0) continue;
        if ((sender & entry.netmask) == (entry.address & entry.netmask)) return true;
    }
    return false;
}
