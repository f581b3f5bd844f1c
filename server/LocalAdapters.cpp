/*
 * Picks the configured local address whose subnet, by its interface's netmask, contains a dotted
 * destination; the first match in configured order wins. `adapter` is written only when the result
 * is true.
 */
#include "server/LocalAdapters.h"

#include "platform/HostNames.h"

#include <arpa/inet.h>
#include <optional>

namespace {

std::optional<uint32_t> MaskOf(uint32_t address, const std::vector<platform::InterfaceAddress>& interfaces) {
    for (const auto& item : interfaces)
        if (item.address == address) return item.netmask;
    return std::nullopt;
}

} // namespace

bool MatchLocalAdapter(const std::string& host, const std::vector<std::string>& configured,
                       const std::vector<platform::InterfaceAddress>& interfaces, std::string& adapter) {
    // A gateway's placeholder for the address the DNS server answered last.
    if (host == "DNS") return false;
    // Without a dot it can't be a dotted address, so any adapter will do. "DNS" has no dot either
    // and must be ruled out before this.
    if (host.find('.') == std::string::npos) {
        adapter = "0.0.0.0";
        return true;
    }
    auto destination = platform::ParseDottedIPv4(host);
    if (!destination) return false;
    std::vector<std::string> adapters = configured;
    if (adapters.empty() || (adapters.size() == 1 && adapters.front().empty())) adapters = {"127.0.0.1"};
    for (const auto& text : adapters) {
        auto address = platform::ParseDottedIPv4(text);
        if (!address || *address == 0) continue;
        auto mask = MaskOf(*address, interfaces);
        if (!mask) continue;
        if ((*address & *mask) == (*destination & *mask)) {
            adapter = text;
            return true;
        }
    }
    return false;
}
