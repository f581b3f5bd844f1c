#pragma once
// One client query of the DNS server, from its datagram to the answer
// relayed back; over TCP one client connection, whose queries are taken one
// after the other.
#include "foundation/CStdSocket.h"
#include "server/CHostResolver.h"
#include "server/ConnectionState.h"
#include "services/CDnsAbfrage.h"
#include "services/DnsUpstreamQuery.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct DnsRequestState : ConnectionState {
    std::string clientAddress;
    uint16_t clientPort = 0;
    // The address the client asked: local names are answered with it.
    std::string localAddress;
    int state = 0;
    std::vector<uint8_t> query;          // as received, to be sent upstream
    std::string questionName;            // the first question, to check answers by
    uint16_t questionType = 0;
    uint16_t questionClass = 0;
    std::vector<std::string> nameServers; // empty: the upstream server
    std::string forwarder;               // the upstream server's address for this query
    std::shared_ptr<CHostResolver::Lookup> forwarderLookup;
    uint16_t originalId = 0;
    std::vector<uint16_t> sentIds;
    std::vector<std::string> askedServers;
    int sends = 0;
    std::chrono::steady_clock::time_point firstSend{};
    std::unique_ptr<CDnsAbfrage> subQuery;
    std::unique_ptr<DnsUpstreamQuery> upstreamQuery; // over UDP, from the first sending on
    CStdSocket upstream;                 // over TCP, to the server that sent a truncated answer
    std::string tcpServer;               // the server asked again over TCP
    std::vector<uint8_t> clientInput;    // TCP: the client's bytes not yet taken as a query
    std::vector<uint8_t> upstreamInput;  // TCP: the upstream's bytes not yet taken as its answer

    std::string StateDump() const override { return " State: " + std::to_string(state); }
};
