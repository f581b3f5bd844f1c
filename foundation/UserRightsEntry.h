#pragma once
// One rights entry of [USERRIGHTSENTRYS] (keys "User1", "User2" ...), its
// items named. Item 0 decides what items 1 and 2 are:
//   "1": an address range, firstAddress and lastAddress (empty: the first alone)
//   otherwise: an account, user and password ("0" is the only kind that logs in)
// Fields the kind does not use stay empty. The switches are on when "1";
// times are "hh:mm", quotas whole hours.
#include "foundation/StoredEntry.h"

#include <string>
#include <vector>

struct UserRightsEntry {
    static constexpr const char* kSection = "USERRIGHTSENTRYS";
    static constexpr const char* kAddressKind = "1";
    static constexpr const char* kAccountKind = "0";
    // Entries shorter than this admit nobody.
    static constexpr size_t kRuleItems = 20;

    std::string kind;
    std::string firstAddress;
    std::string lastAddress;
    std::string user;
    std::string password;
    // The services by the index their callers pass: 3 to 7, then 8 in mayAdminister.
    std::string mayUseProxy;           // 3: HTTP proxy and SOCKS
    std::string mayUseFtpGateway;      // 4
    std::string mayUseTelnetGateway;   // 5
    std::string mayUseStreamProxies;   // 6: RTSP and PNA
    std::string mayUseGateways;        // 7: TCP and UDP gateways
    std::string urlMode;               // "1": the URL list names refused URLs, else the only allowed ones
    std::string unrestricted;
    std::string workdayOn;
    std::string workdayStart;
    std::string workdayEnd;
    std::string weekendOn;
    std::string weekendStart;
    std::string weekendEnd;
    std::string dailyOn;
    std::string dailyHours;
    std::string weekOn;
    std::string weekHours;
    std::string mayAdminister;         // 8: remote administration; an entry of exactly 20 items has it
    StoredEntry stored;

    static UserRightsEntry Parse(const std::string& value);
    static UserRightsEntry OfItems(std::vector<std::string> items);
    std::string Write() const;
    // The stored line had at least `count` items.
    bool Has(size_t count) const { return stored.itemCount >= count; }
    // Keys ending in "Domains" hold the URL lists of the entries, no entries.
    static bool IsEntryKey(const std::string& key) { return key.find("Domains") == std::string::npos; }
    bool IsAddressRange() const { return kind == kAddressKind; }
    bool IsAccount() const { return kind == kAccountKind; }
};
