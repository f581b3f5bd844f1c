#pragma once
// One dial-up line of [RASPARAMETER] (keys "RasConn1", "RasConn2" ...), its
// items named. The day switches allow a weekday when exactly "1"; the window
// times are "hh:mm". The master proxy login comes only with 18 items or more.
#include "foundation/StoredEntry.h"

#include <string>
#include <vector>

struct RasConnectionEntry {
    static constexpr const char* kSection = "RASPARAMETER";
    // Shorter entries are no phone-book entries.
    static constexpr size_t kLineItems = 16;
    static constexpr size_t kProxyLoginItems = 18;

    std::string entryName;  // the phone-book entry to dial
    std::string user;
    std::string password;
    std::string proxyHost;  // the master proxy while this line is up
    std::string proxyPort;
    std::string sunday;
    std::string monday;
    std::string tuesday;
    std::string wednesday;
    std::string thursday;
    std::string friday;
    std::string saturday;
    std::string windowStart;
    std::string windowEnd;
    std::string dnsServer;  // empty: [DNSPARAMETER] DnsServer
    std::string sequence;   // one character and the entry's number, e.g. "F1"
    std::string proxyUser;
    std::string proxyPassword;
    StoredEntry stored;

    static RasConnectionEntry Parse(const std::string& value);
    static RasConnectionEntry OfItems(std::vector<std::string> items);
    std::string Write() const;
    // The stored line had at least `count` items.
    bool Has(size_t count) const { return stored.itemCount >= count; }
    // The switch of a weekday, Sunday 0.
    const std::string& Day(int weekday) const;
};
