#pragma once
// One message of an upstream POP3 mailbox as the fetch job sees it: its
// LIST size, its UIDL id and what this fetch does with it.
#include <cstdint>
#include <string>

struct PopMessageEntry {
    enum State : int32_t {
        kUndecided = 0,
        kFetch = 1,
        // Due for deletion on the server; not fetched.
        kDelete = 2,
        // Left on the server; after a fetch took the message, also "received".
        kKeep = 3,
    };

    int32_t size = 0;
    // Empty when the server refused UIDL.
    std::string uniqueId;
    int32_t state = kUndecided;
    // The date of its "Uidl.adb" record ("dd.mm.yyyy"); empty when it has none.
    std::string firstSeen;
    // This fetch stored it durably in the spool.
    bool received = false;
    // Kept on the server but to be judged again next time: no record.
    bool forget = false;
};
