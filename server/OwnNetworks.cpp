#include "server/OwnNetworks.h"

#include "foundation/CConfig.h"
#include "platform/HostNames.h"
#include "server/ServiceTable.h"

#include <arpa/inet.h>

#include <chrono>
#include <mutex>

namespace {

bool IsLoopback(uint32_t address) { return (ntohl(address) >> 24) == 127; }

bool SameNetwork(uint32_t a, uint32_t b, uint32_t mask) { return (a & mask) == (b & mask); }

bool OnInterfaceOf(uint32_t client, uint32_t adapter, const std::vector<platform::InterfaceAddress>& interfaces) {
    for (const auto& item : interfaces) {
        if (adapter != 0 && item.address != adapter) continue;
        if (item.netmask != 0 && SameNetwork(client, item.address, item.netmask)) return true;
        if (item.pointToPoint && item.peer == client) return true;
    }
    return false;
}

} // namespace

bool IsOnOwnNetworks(uint32_t client, const std::vector<std::string>& adapters,
                     const std::vector<platform::InterfaceAddress>& interfaces) {
    if (IsLoopback(client)) return true;
    for (const auto& text : adapters) {
        auto adapter = platform::ParseIPv4(text);
        if (!adapter || *adapter == INADDR_NONE) continue;
        if (OnInterfaceOf(client, *adapter, interfaces)) return true;
    }
    return false;
}

bool IsOnOwnNetworks(const std::string& client) {
    auto address = platform::ParseIPv4(client);
    if (!address) return false;
    // Asked for every datagram of a service: the adapters and the machine's
    // interfaces are read at most once a second, not per request.
    static std::mutex lock;
    static std::chrono::steady_clock::time_point readAt;
    static std::vector<std::string> adapters;
    static std::vector<platform::InterfaceAddress> interfaces;
    std::lock_guard<std::mutex> guard(lock);
    const auto now = std::chrono::steady_clock::now();
    if (adapters.empty() || now - readAt >= std::chrono::seconds(1)) {
        CConfig config;
        adapters = ReadAdapterList(config);
        interfaces = platform::ListInterfaceAddresses();
        readAt = now;
    }
    return IsOnOwnNetworks(*address, adapters, interfaces);
}
