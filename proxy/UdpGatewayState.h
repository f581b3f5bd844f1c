#pragma once
// The UDP gateway's record of one exchange: a client datagram and its replies.
#include "foundation/CTimer.h"
#include "proxy/RightsRecheck.h"
#include "server/CHostResolver.h"
#include "server/ClientAddressLimit.h"
#include "server/ConnectionState.h"

#include <cstdint>
#include <memory>
#include <string>

struct UdpGatewayState : ConnectionState {
    enum : int32_t { kReceive = 0, kReplies = 1, kResolving = 2, kEnded = -1 };

    int32_t state = kReceive;
    std::string clientAddress;
    uint16_t clientPort = 0;
    std::string destination;
    int64_t rxBytes = 0;
    int64_t txBytes = 0;
    // The client's datagram while the destination's name is looked up.
    std::string datagram;
    std::shared_ptr<CHostResolver::Lookup> lookup;
    // The client address's place for the exchange's socket (DatagramExchanges::Admit).
    ClientAddressLimit::Slot place;
    // A target that goes on answering keeps the exchange open: its rights
    // are checked again as every relay's are.
    CTimer rightsTimer{RightsRecheck::kInterval};

    std::string StateDump() const override { return "state " + std::to_string(state); }
    int64_t ProgressMark() const override { return state; }
};
