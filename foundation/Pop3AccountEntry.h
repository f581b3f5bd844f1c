#pragma once
// One upstream POP3 account of [POP3SERVERS], its items named. The switches
// and numbers stay the stored text: the readers differ in how they take them
// ("0" exactly switches an account off, while "1" reads as a number).
#include "foundation/StoredEntry.h"

#include <string>
#include <vector>

struct Pop3AccountEntry {
    static constexpr const char* kSection = "POP3SERVERS";

    std::string host;       // host[":"port]
    std::string user;
    std::string password;
    std::string keepDays;   // days fetched messages stay on the server
    std::string recipient;  // the local recipient, or "DIST": by the message headers
    std::string onOff;      // "0": the account is not fetched
    std::string spamOnOff;  // "1": spam filter on
    std::string popSsl;     // "1": TLS from the first byte
    std::string popAuth;    // login method: 0 USER and PASS, 1 APOP, 2 CRAM-MD5
    StoredEntry stored;

    static Pop3AccountEntry Parse(const std::string& value);
    static Pop3AccountEntry OfItems(std::vector<std::string> items);
    std::string Write() const;
    // The stored line had at least `count` items.
    bool Has(size_t count) const { return stored.itemCount >= count; }
};
