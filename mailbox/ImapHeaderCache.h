#pragma once
// The header fields that SEARCH compared, per message, kept with a
// mailbox's snapshots so that a repeated search of the same fields reads no
// file. A message is known by its UID together with its file name and size,
// so a row that names another file after the index was made anew is read
// again. Shared by every session of the mailbox: one lock guards it. All
// caches together keep at most kByteLimit bytes, and a field of more than
// kMaxFieldBytes is not kept: a later search reads it from the file again.
#include "mail/ImapMessageEntry.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class ImapHeaderCache {
public:
    // The values of one field in a message, in header order.
    using Values = std::vector<std::string>;

    static constexpr size_t kByteLimit = 64 * 1024 * 1024;
    // A mailbox's cache that has grown past this is not handed on to its
    // next snapshot: the fields of expunged messages go with it.
    static constexpr size_t kHandOnLimit = 16 * 1024 * 1024;
    static constexpr size_t kMaxFieldBytes = 4 * 1024;

    ImapHeaderCache() = default;
    ~ImapHeaderCache();
    ImapHeaderCache(const ImapHeaderCache&) = delete;
    ImapHeaderCache& operator=(const ImapHeaderCache&) = delete;

    // The kept values of field `name` (any case) of the message; none when not kept.
    std::shared_ptr<const Values> Find(const ImapMessageEntry& message, std::string_view name) const;
    // Keeps them, unless the bytes allowed are taken.
    void Keep(const ImapMessageEntry& message, std::string_view name, std::shared_ptr<const Values> values);

    // The bytes this cache keeps.
    size_t Bytes() const;
    // The bytes all caches of the process keep.
    static size_t TotalBytes();

private:
    struct Kept {
        std::string fileName;
        int64_t size = 0;
        std::shared_ptr<const Values> values;
    };
    // Field name in lower case, then the UID.
    using Fields = std::unordered_map<std::string, std::unordered_map<int64_t, Kept>>;

    mutable std::mutex mutex_;
    Fields fields_;
    size_t bytes_ = 0;
};
