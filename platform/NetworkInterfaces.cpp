/*
 * Turns the getifaddrs list into plain IPv4 records, finds the interface that carries an address
 * by listing them afresh on every call, and ties a socket to an interface by name.
 */
#include "platform/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

namespace {

uint32_t AddressOf(const sockaddr* address) {
    if (!address || address->sa_family != AF_INET) return 0;
    return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
}

} // namespace

std::vector<InterfaceAddress> ListInterfaceAddresses() {
    std::vector<InterfaceAddress> list;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return list;
    for (ifaddrs* entry = all; entry; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr. One with several IPv4 addresses
        // comes up once for each, so a name can repeat in the list.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        InterfaceAddress item;
        item.name = entry->ifa_name;
        item.address = AddressOf(entry->ifa_addr);
        item.netmask = AddressOf(entry->ifa_netmask);
        item.up = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
        item.pointToPoint = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
        // The peer shares its field with the broadcast address, so it is read only when the flag
        // says which of the two is there.
        if (item.pointToPoint) item.peer = AddressOf(entry->ifa_dstaddr);
        list.push_back(std::move(item));
    }
    freeifaddrs(all);
    return list;
}

std::string InterfaceOfAddress(uint32_t address) {
    for (const auto& item : ListInterfaceAddresses())
        if (item.address == address) return item.name;
    return {};
}

int BindSocketToInterface(int handle, const std::string& name) {
    if (setsockopt(handle, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0)
        return errno;
    return 0;
}

} // namespace platform
