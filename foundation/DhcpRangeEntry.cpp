#include "foundation/DhcpRangeEntry.h"

#include "foundation/ConfigStore.h"
#include "foundation/StringHelpers.h"
#include "platform/HostNames.h"

#include <arpa/inet.h>

#include <cstdlib>

std::vector<DhcpRangeEntry> DhcpRangeEntry::ReadList(const std::string& value) {
    std::string list = value;
    std::vector<std::string> items;
    ConfigStore::SplitConfigList(list, items);
    std::vector<DhcpRangeEntry> entries;
    for (const std::string& item : items) {
        std::vector<std::string> parts;
        StrSplit(item, parts, "|", true);
        if (parts.size() < 3) continue;
        entries.push_back({std::atoi(parts[0].c_str()), parts[1], parts[2]});
    }
    return entries;
}

std::vector<DhcpRangeEntry> DhcpRangeEntry::ReadOf(ConfigStore& config, const std::string& adapter) {
    std::string value;
    config.GetValue(adapter.c_str(), kKey, value);
    return ReadList(value);
}

bool DhcpRangeEntry::AnyHandsOut(const std::vector<DhcpRangeEntry>& entries) {
    for (const DhcpRangeEntry& entry : entries)
        if (entry.HandsOut()) return true;
    return false;
}

bool DhcpRangeEntry::HandsOut() const {
    const auto address = platform::ParseDottedIPv4(second);
    if (!address) return false;
    if (type == 2 || type == 3) return !first.empty();
    if (type != 1) return false;
    const auto start = platform::ParseDottedIPv4(first);
    return start && ntohl(*start) <= ntohl(*address);
}
