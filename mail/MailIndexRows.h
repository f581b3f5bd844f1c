#pragma once
// The index rows of newly stored message files, added in groups: a delivery
// that finds another one adding rows to the same mailbox's index hands its
// row over and waits, and the next one to add takes every row handed over
// meanwhile in one transaction. Sessions delivering into one mailbox at once
// thus share the index's flushes instead of opening and flushing it one
// after another.
#include <cstdint>
#include <functional>
#include <string>

class MailIndexRows {
public:
    struct Row {
        std::string fileName;
        std::string uidl;
        int64_t size = 0;
        int64_t date = 0;
        int64_t flags = 0;
        // Set when the id comes from the message itself: a POP3 client may
        // already hold it, and the row then gets the one this gives instead.
        std::function<std::string()> ownUidl;
    };

    // True once the row is committed in the index at `indexPath`; failures
    // are logged in "Server.log".
    static bool Add(const std::string& indexPath, Row row);
};
