#pragma once
// One item of an adapter's DHCPRange: 1 the addresses from `first` to
// `second`, 2 the fixed address `second` for the host name `first`, 3 for
// the hardware address `first`. The DHCP server hands out what these say;
// the pages, ixta-ini and the start tell from them, by one rule, whether it
// has anything to give.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

class ConfigStore;

struct DhcpRangeEntry {
    // Its key in an adapter's section.
    static constexpr const char* kKey = "DHCPRange";

    int type = 0;
    std::string first;
    std::string second;

    // The items of a DHCPRange value (a comma list; in each item a type, '|',
    // a first text, '|', a second text and anything after a further '|',
    // which is ignored); an item of fewer parts is left out.
    static std::vector<DhcpRangeEntry> ReadList(const std::string& value);
    // The items of the adapter's DHCPRange as the configuration holds it.
    static std::vector<DhcpRangeEntry> ReadOf(ConfigStore& config, const std::string& adapter);
    // The addresses (host order) the adapter's server never gives: its own,
    // 0.0.0.0 and 255.255.255.255, DHCPGateway, DHCPBroadcastadresse, and
    // the first and last address of its network (by DHCPSubnetmask, else by
    // the mask of the interface that holds the adapter's address).
    static std::set<uint32_t> Reserved(ConfigStore& config, const std::string& adapter);
    // Those and the fixed addresses of the items: what no range gives.
    static std::set<uint32_t> NotFromRanges(const std::set<uint32_t>& reserved,
                                            const std::vector<DhcpRangeEntry>& entries);
    // Whether the adapter's server can give some client an address: a fixed
    // address that is not reserved, or a range with an address that is
    // neither reserved nor fixed.
    // The adapter 0.0.0.0 gives nothing.
    static bool AnyGives(ConfigStore& config, const std::string& adapter);
    static bool AnyGives(const std::vector<DhcpRangeEntry>& entries, const std::set<uint32_t>& reserved);
    // 0.0.0.0: a DHCP server needs the address of one adapter.
    static bool IsEveryAddress(const std::string& adapter);
    // Whether this range has an address left outside `notFromRanges`.
    bool RangeGives(const std::set<uint32_t>& notFromRanges) const;
    // Whether this is a fixed address for a client, and not a reserved one.
    bool FixedGives(const std::set<uint32_t>& reserved) const;

    // A range whose ends are addresses and whose first lies not above its
    // last, or a fixed address with the client it is for.
    bool HandsOut() const;
    bool IsRange() const { return type == 1; }
};
