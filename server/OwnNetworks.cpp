/*
 * Decides whether an IPv4 address belongs to this machine or to its networks. The overloads taking
 * text parse it, fetch the shared reading from CurrentMachineView and pass its lists to the
 * overloads taking numbers, which depend on their arguments alone. Addresses and masks stay in
 * network order throughout.
 */
#include "server/OwnNetworks.h"

#include "foundation/CConfig.h"
#include "platform/Clocks.h"
#include "platform/HostNames.h"
#include "server/CServerFunktion.h"
#include "server/ServiceTable.h"

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace {

bool IsLoopback(uint32_t address) { return (ntohl(address) >> 24) == 127; }

bool SameNetwork(uint32_t a, uint32_t b, uint32_t mask) { return (a & mask) == (b & mask); }

// An adapter of 0 takes in every interface. A zero mask would make any two addresses equal, so it
// never counts as a network; a point-to-point link matches its peer's exact address instead.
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

namespace {

struct MachineView {
    std::vector<std::string> adapters;
    std::vector<platform::InterfaceAddress> interfaces;
};

// Asked for every datagram or connection of a service: the adapters and the
// machine's interfaces are read at most once a second, not per request, and
// callers share that reading instead of copying it.
std::shared_ptr<const MachineView> CurrentMachineView() {
    static std::mutex lock;
    static std::chrono::steady_clock::time_point readAt;
    static std::shared_ptr<const MachineView> view;
    std::lock_guard<std::mutex> guard(lock);
    const auto now = platform::SteadyNow();
    // An empty adapter list is never kept for the second: it is read again at the next call, so
    // adapters configured meanwhile are seen at once.
    if (!view || view->adapters.empty() || now - readAt >= std::chrono::seconds(1)) {
        CConfig config;
        view = std::make_shared<const MachineView>(MachineView{ReadAdapterList(config), platform::ListInterfaceAddresses()});
        readAt = now;
    }
    // The caller's pointer keeps this reading alive and unchanged even when another thread
    // replaces the view.
    return view;
}

} // namespace

bool IsOnOwnNetworks(const std::string& client) {
    auto address = platform::ParseIPv4(client);
    if (!address) return false;
    const auto view = CurrentMachineView();
    return IsOnOwnNetworks(*address, view->adapters, view->interfaces);
}

bool IsOnThisMachine(uint32_t target, const std::vector<std::string>& adapters,
                     const std::vector<platform::InterfaceAddress>& interfaces, uint32_t dialUp) {
    if (IsLoopback(target) || target == INADDR_ANY) return true;
    if (dialUp != 0 && target == dialUp) return true;
    // Text that doesn't parse yields an empty optional, which equals no target.
    for (const auto& text : adapters)
        if (platform::ParseIPv4(text) == target) return true;
    // Listeners other than the daemon's own live on this machine too: every
    // address of every interface counts, adapter or not.
    for (const auto& item : interfaces)
        if (item.address == target) return true;
    return false;
}

bool IsOnThisMachine(const std::string& target) {
    auto address = platform::ParseIPv4(target);
    if (!address) return true;
    // Read on every call, outside the one-second reading, so a new dial-up address counts
    // immediately. Text that doesn't parse becomes 0, which switches that comparison off.
    auto dialUp = platform::ParseIPv4(g_LastDialUpAddress.Get());
    const auto view = CurrentMachineView();
    return IsOnThisMachine(*address, view->adapters, view->interfaces, dialUp ? *dialUp : 0);
}

bool IsOwnAddress(uint32_t sender, const std::vector<platform::InterfaceAddress>& interfaces) {
    if (IsLoopback(sender)) return true;
    if (sender == INADDR_ANY) return false;
    for (const auto& item : interfaces)
        if (item.address == sender) return true;
    return false;
}

bool IsOwnAddress(const std::string& sender) {
    auto address = platform::ParseIPv4(sender);
    return address && IsOwnAddress(*address, CurrentMachineView()->interfaces);
}

// Returns a copy, which the caller may keep after the shared reading is replaced.
std::vector<platform::InterfaceAddress> CurrentInterfaces() { return CurrentMachineView()->interfaces; }
