#pragma once
// One mailbox of [MAILUSER], its items named. The key of the entry names the
// mailbox folder below MailBaseDir; the switches hold "1" when on.
#include "foundation/StoredEntry.h"

#include <string>
#include <vector>

struct MailUserEntry {
    static constexpr const char* kSection = "MAILUSER";

    std::string address;        // "*@" + domain: the catch-all mailbox of the domain
    std::string login;
    std::string password;       // as typed
    std::string smtpServer;     // key of the [SMTPSERVER] entry sending this user's mail; empty: none
    std::string sendLocal;      // mail to the address is taken into the mailbox
    std::string prgCall;        // run the mailbox program before storing
    std::string lineCmd;        // the mailbox program's command line
    std::string dellAfterCall;  // the program's success takes the message
    std::string runAutoResp;    // run the auto-responder after storing
    std::string dellAfterCallIf; // an exit code equal to exitCodeOfCall takes the message
    std::string exitCodeOfCall;
    StoredEntry stored;

    static MailUserEntry Parse(const std::string& value);
    static MailUserEntry OfItems(std::vector<std::string> items);
    std::string Write() const;
    // The stored line had at least `count` items; the look-ups skip entries
    // shorter than the items they read.
    bool Has(size_t count) const { return stored.itemCount >= count; }
};
