/*
 * Works out whether an adapter's DHCP settings leave its server any address to give. The items
 * come from splitting the stored value, the reserved addresses from the adapter's other settings
 * and its network. Ranges are judged against the reserved addresses joined with the fixed ones,
 * fixed items against the reserved ones alone, since a fixed address would otherwise rule itself
 * out. Addresses are turned to host order as they are read, so that comparisons and the ordered
 * sets follow their numeric order.
 */
#include "foundation/DhcpRangeEntry.h"

#include "foundation/ConfigStore.h"
#include "foundation/StringHelpers.h"
#include "platform/HostNames.h"
#include "platform/NetworkInterfaces.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <iterator>
#include <optional>

namespace {

// An address setting as the server reads it: blanks around it are dropped.
std::optional<uint32_t> HostAddress(const std::string& text) {
    std::string trimmed = text;
    StrTrim(trimmed);
    const auto address = platform::ParseDottedIPv4(trimmed);
    if (!address) return std::nullopt;
    return ntohl(*address);
}

// An item's address, read as the server reads it.
std::optional<uint32_t> ItemAddress(const std::string& text) {
    const auto address = platform::ParseDottedIPv4(text);
    if (!address) return std::nullopt;
    return ntohl(*address);
}

std::optional<uint32_t> HostAddressOf(ConfigStore& config, const std::string& adapter, const char* key) {
    std::string value;
    config.GetValue(adapter.c_str(), key, value);
    return HostAddress(value);
}

// DHCPSubnetmask, else the mask of the interface that holds the address.
std::optional<uint32_t> NetworkMask(ConfigStore& config, const std::string& adapter, uint32_t own) {
    if (const auto mask = HostAddressOf(config, adapter, "DHCPSubnetmask")) return mask;
    for (const platform::InterfaceAddress& found : platform::ListInterfaceAddresses())
        if (ntohl(found.address) == own) return ntohl(found.netmask);
    return std::nullopt;
}

} // namespace

std::vector<DhcpRangeEntry> DhcpRangeEntry::ReadList(const std::string& value) {
    std::string list = value;
    std::vector<std::string> items;
    ConfigStore::SplitConfigList(list, items);
    std::vector<DhcpRangeEntry> entries;
    for (const std::string& item : items) {
        std::vector<std::string> parts;
        StrSplit(item, parts, "|", true);
        if (parts.size() < 3) continue;
        // A type that is no number becomes 0, which is neither a range nor a fixed address and so
        // gives nothing; the addresses stay unchecked text until they are judged.
        entries.push_back({std::atoi(parts[0].c_str()), parts[1], parts[2]});
    }
    return entries;
}

std::vector<DhcpRangeEntry> DhcpRangeEntry::ReadOf(ConfigStore& config, const std::string& adapter) {
    std::string value;
    config.GetValue(adapter.c_str(), kKey, value);
    return ReadList(value);
}

bool DhcpRangeEntry::HandsOut() const {
    const auto address = platform::ParseDottedIPv4(second);
    if (!address) return false;
    if (type == 2 || type == 3) return !first.empty();
    if (type != 1) return false;
    const auto start = platform::ParseDottedIPv4(first);
    return start && ntohl(*start) <= ntohl(*address);
}

std::set<uint32_t> DhcpRangeEntry::Reserved(ConfigStore& config, const std::string& adapter) {
    std::set<uint32_t> reserved{0, 0xFFFFFFFFu};
    for (const char* key : {"DHCPGateway", "DHCPBroadcastadresse"})
        if (const auto address = HostAddressOf(config, adapter, key)) reserved.insert(*address);
    // The adapter's name is its address; when it does not read as one, there is no network to work
    // out and what was gathered so far is the result.
    const auto own = HostAddress(adapter);
    if (!own) return reserved;
    reserved.insert(*own);
    // A mask of 255.255.255.254 or .255 has no network and broadcast addresses to keep.
    const auto mask = NetworkMask(config, adapter, *own);
    if (mask && *mask != 0 && (~*mask) > 1) {
        reserved.insert(*own & *mask);
        reserved.insert(*own | ~*mask);
    }
    return reserved;
}

std::set<uint32_t> DhcpRangeEntry::NotFromRanges(const std::set<uint32_t>& reserved,
                                                 const std::vector<DhcpRangeEntry>& entries) {
    std::set<uint32_t> taken = reserved;
    for (const DhcpRangeEntry& entry : entries)
        if (entry.type == 2 || entry.type == 3)
            if (const auto address = ItemAddress(entry.second)) taken.insert(*address);
    return taken;
}

bool DhcpRangeEntry::AnyGives(ConfigStore& config, const std::string& adapter) {
    // The adapter of every address has no network of its own to give from.
    if (IsEveryAddress(adapter)) return false;
    return AnyGives(ReadOf(config, adapter), Reserved(config, adapter));
}

bool DhcpRangeEntry::AnyGives(const std::vector<DhcpRangeEntry>& entries, const std::set<uint32_t>& reserved) {
    const std::set<uint32_t> notFromRanges = NotFromRanges(reserved, entries);
    for (const DhcpRangeEntry& entry : entries) {
        if (entry.IsRange() ? entry.RangeGives(notFromRanges) : entry.FixedGives(reserved)) return true;
    }
    return false;
}

bool DhcpRangeEntry::RangeGives(const std::set<uint32_t>& notFromRanges) const {
    const auto first = ItemAddress(this->first);
    const auto last = ItemAddress(second);
    // A first address above the last must leave here: the two bounds below could then stand in the
    // wrong order, and their distance would be undefined.
    if (!IsRange() || !first || !last || *first > *last) return false;
    // The range gives something when it holds more addresses than it has taken.
    const uint64_t size = uint64_t{*last} - *first + 1;
    const auto inside = std::distance(notFromRanges.lower_bound(*first), notFromRanges.upper_bound(*last));
    return size > static_cast<uint64_t>(inside);
}

bool DhcpRangeEntry::FixedGives(const std::set<uint32_t>& reserved) const {
    if (IsRange() || !HandsOut()) return false;
    const auto address = ItemAddress(second);
    return address && !reserved.count(*address);
}

bool DhcpRangeEntry::IsEveryAddress(const std::string& adapter) {
    const auto address = HostAddress(adapter);
    return address && *address == 0;
}
