#pragma once
// One DHCP request as parsed, and, after the address choice, the adapter's
// settings for the reply.
#include <cstdint>
#include <string>
#include <vector>

namespace dhcp {
constexpr int kDiscover = 1;
constexpr int kOffer = 2;
constexpr int kRequest = 3;
constexpr int kDecline = 4;
constexpr int kAck = 5;
constexpr int kNak = 6;
constexpr int kRelease = 7;
constexpr int kInform = 8;
constexpr size_t kMaxHardware = 16;
constexpr size_t kReplySize = 548;
constexpr size_t kOptionsOffset = 240;
constexpr size_t kMinimumSent = 300;
constexpr uint16_t kClientPort = 68;
} // namespace dhcp

struct DhcpRequest {
    int op = 0;
    int hlen = 0; // at most 16: the bytes of chaddr that count
    uint32_t xid = 0;
    uint16_t flags = 0;
    std::string ciaddr;
    std::string chosenAddress;
    std::string gateway;
    uint8_t chaddr[dhcp::kMaxHardware] = {};
    uint32_t magicCookie = 0;
    int messageType = 0;
    std::string hostName;
    std::string requestedAddress;
    std::string serverIdentifier; // option 54, dotted; empty when absent
    int32_t leaseTime = 0;
    int32_t maxLeaseTime = 0;
    std::string subnetMask;
    std::string domainName;
    std::vector<int> requestedOptions;
    std::string broadcastAddress;
    std::string dnsServer;
};
