#pragma once
// One row of a mailbox index as the POP3 server lists it.
#include <cstdint>
#include <string>

struct MailListEntry {
    std::string FileName;
    std::string PopUidl;
    int64_t Size = 0;
    bool deleted = false; // marked by DELE, carried out at QUIT
    int64_t ImapUid = 0;
};
