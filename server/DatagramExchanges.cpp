#include "server/DatagramExchanges.h"

#include "platform/ProcessControl.h"

#include <algorithm>

ClientAddressLimit::Slot DatagramExchanges::Admit(const std::string& clientAddress) {
    // Never destroyed: an exchange that outlives the static objects still gives its place back.
    static auto* const exchanges = new ClientAddressLimit(
        "datagram exchanges", [] { return Caps(platform::DescriptorLimit()); });
    return exchanges->Take(clientAddress);
}

ClientAddressLimit::Caps DatagramExchanges::Caps(size_t descriptorLimit) {
    return ClientAddressLimit::Pooled(std::max(kLeastInAll, descriptorLimit / 8 / kDescriptorsPerExchange));
}
