#pragma once
// One upstream SMTP server of [SMTPSERVER], its items named. Item 1, the
// authentication mode, decides what the items after it are, and the last
// one is always the TLS mode:
//   mode 0 (none):              host, mode, smtpSsl
//   mode 1 (POP3 login first):  host, mode, pop3Account, pause, smtpSsl
//   mode 2 (SMTP AUTH):         host, mode, user, password, noCramMd5, smtpSsl
//                               (an entry of five items has no noCramMd5)
// Fields the mode does not use stay empty.
#include "foundation/StoredEntry.h"

#include <cstdint>
#include <string>
#include <vector>

struct SmtpServerEntry {
    static constexpr const char* kSection = "SMTPSERVER";

    std::string host;         // host[":"port]
    std::string mode;
    std::string pop3Account;  // key of the [POP3SERVERS] entry to log in with
    std::string pause;        // seconds between that login and the SMTP connection
    std::string user;
    std::string password;
    std::string noCramMd5;    // "1": never use CRAM-MD5
    std::string smtpSsl;      // 0 none, 1 TLS from the first byte, 2 STARTTLS
    StoredEntry stored;

    static SmtpServerEntry Parse(const std::string& value);
    static SmtpServerEntry OfItems(std::vector<std::string> items);
    std::string Write() const;
    // The stored line had at least `count` items.
    bool Has(size_t count) const { return stored.itemCount >= count; }
    // The mode read as a number; 0 for none.
    int32_t ModeNumber() const;
};
