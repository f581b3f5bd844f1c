#pragma once
// One row of a mailbox index as the IMAP server lists it, with the cached
// ENVELOPE, BODY and BODYSTRUCTURE texts (empty until computed).
#include <cstdint>
#include <string>

struct ImapMessageEntry {
    std::string FileName;
    int64_t Size = 0;
    int64_t Flags = 0;
    int64_t ImapUid = 0;
    int64_t ImapDate = 0;
    std::string Envelope;
    std::string Body;
    std::string BodyStructure;
};
