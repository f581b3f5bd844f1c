#pragma once
// The SOCKS server's record of one client connection.
#include "foundation/CStdSocket.h"
#include "foundation/CTimer.h"
#include "proxy/RightsRecheck.h"
#include "proxy/TargetConnector.h"
#include "server/CHostResolver.h"
#include "server/ClientAddressLimit.h"
#include "server/ConnectionState.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

struct SocksConnectionState : ConnectionState {
    enum : int32_t {
        kFirstMessage = 0,
        kConnecting = 1,
        kFirstReply = 2,
        kRelay = 3,
        kBindWait = 4,
        kBindRelay = 5,
        kRequest = 6,
        kLogin = 7,
        kUdp = 10,
        kClose = -1,
    };

    // A client datagram whose target name is being looked up.
    struct WaitingDatagram {
        std::shared_ptr<CHostResolver::Lookup> lookup;
        uint16_t port = 0;
        std::string data;
    };

    int32_t state = kFirstMessage;
    int32_t version = 0;
    int32_t command = 0;
    int32_t flags = 0;
    std::string destination;
    uint16_t destinationPort = 0;
    // BIND: the accepted connection; UDP ASSOCIATE: the socket facing the client.
    std::unique_ptr<CStdSocket> udpClientSocket;
    CTimer rightsTimer{RightsRecheck::kInterval};
    std::string pending;
    TargetConnector target;
    // BIND: the address the expected connector must come from.
    std::shared_ptr<CHostResolver::Lookup> bindPeer;
    // UDP ASSOCIATE: the client's endpoint; its port is learnt from the first datagram when the request named none.
    std::string udpClientAddress;
    uint16_t udpClientPort = 0;
    std::deque<WaitingDatagram> waiting;
    // A reply of a failed connect goes out once.
    bool failureAnswered = false;
    // BIND and UDP ASSOCIATE: the client address's place for the relay.
    ClientAddressLimit::Slot relayPlace;

    std::string StateDump() const override { return "state " + std::to_string(state); }
    int64_t ProgressMark() const override { return state; }
};
