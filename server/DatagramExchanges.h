#pragma once
// Places for the exchanges a datagram opens for a client: a socket of the
// daemon's own towards a target, held until the target's answers have come
// (the UDP gateways). A datagram costs the client nothing to send, so these
// places are bounded apart from the relays': however many datagrams come,
// they take neither the relays' places nor the descriptors the services
// need. An exchange costs one descriptor, so the bound counts one each.
#include "server/ClientAddressLimit.h"

#include <cstddef>
#include <string>

class DatagramExchanges {
public:
    // Descriptors one exchange takes: its socket towards the target.
    static constexpr size_t kDescriptorsPerExchange = 1;
    // Exchanges may take an eighth of the descriptors the process may open,
    // at least this many. As with the relays, half of the bound is a pool
    // for what addresses hold beyond their first exchange.
    static constexpr size_t kLeastInAll = 16;

    // A place for one more exchange of the client address, across every
    // datagram service that opens exchanges; empty when the address holds
    // its share already or the exchanges hold their bound.
    static ClientAddressLimit::Slot Admit(const std::string& clientAddress);
    // The exchanges' caps under a descriptor limit.
    static ClientAddressLimit::Caps Caps(size_t descriptorLimit);
};
