#pragma once
// One message as SEARCH sees it: the facts of its index row, and its file's
// header fields and body lines, read only when a key asks for them. The
// values of a field a key names come from the mailbox's header cache when
// it has them, and go into it when they had to be read.
#include "mail/ImapMessageEntry.h"
#include "mailbox/ImapHeaderCache.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class ImapSearchMessage {
public:
    ImapSearchMessage(const ImapMessageEntry& entry, uint64_t sequenceNumber, std::string path,
                      ImapHeaderCache* headers = nullptr)
        : entry_(entry), sequenceNumber_(sequenceNumber), path_(std::move(path)), headers_(headers) {}

    const ImapMessageEntry& Entry() const { return entry_; }
    uint64_t SequenceNumber() const { return sequenceNumber_; }
    // The file's size: what RFC822.SIZE reports.
    uint64_t Size();
    // The header fields, each with its continuation lines unfolded; empty
    // when the file can't be read.
    const std::vector<std::pair<std::string, std::string>>& Fields();
    // The values of the fields named `name` (any case), in header order;
    // valid until the next call.
    const ImapHeaderCache::Values& FieldValues(const std::string& name);
    // A body line (or, with `header`, also a header field, decoded) holds the
    // text, given case-blind (Charsets::FoldCase).
    bool Contains(const std::string& folded, bool header);

private:
    const ImapMessageEntry& entry_;
    uint64_t sequenceNumber_;
    std::string path_;
    std::optional<uint64_t> size_;
    std::optional<std::vector<std::pair<std::string, std::string>>> fields_;
    bool fieldsRead_ = false;
    ImapHeaderCache* headers_;
    // The values FieldValues answered last.
    std::shared_ptr<const ImapHeaderCache::Values> values_;
};
