#pragma once
// One row of a mailbox index as the IMAP server lists it, with the cached
// ENVELOPE, BODY and BODYSTRUCTURE texts (empty until computed).
#include <cstdint>
#include <string>

struct ImapMessageEntry {
    // Bits of Flags as the index stores them.
    static constexpr int64_t kSeenFlag = 1;
    static constexpr int64_t kDeletedFlag = 8;
    static constexpr int64_t kRecentFlag = 32;

    std::string FileName;
    int64_t Size = 0;
    int64_t Flags = 0;
    int64_t ImapUid = 0;
    int64_t ImapDate = 0;
    std::string Envelope;
    std::string Body;
    std::string BodyStructure;
};
