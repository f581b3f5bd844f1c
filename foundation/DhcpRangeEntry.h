#pragma once
// One item of an adapter's DHCPRange: 1 the addresses from `first` to
// `second`, 2 the fixed address `second` for the host name `first`, 3 for
// the hardware address `first`. The DHCP server hands out what these say;
// the pages and ixta-ini tell from them whether it has anything to give.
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
    // Whether some item hands out an address, to a named client or to any.
    static bool AnyHandsOut(const std::vector<DhcpRangeEntry>& entries);

    // A range whose ends are addresses and whose first lies not above its
    // last, or a fixed address with the client it is for.
    bool HandsOut() const;
    bool IsRange() const { return type == 1; }
};
