#pragma once
// One message as SEARCH sees it: the facts of its index row, and its file's
// header fields and body lines, read only when a key asks for them.
#include "mail/ImapMessageEntry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class ImapSearchMessage {
public:
    ImapSearchMessage(const ImapMessageEntry& entry, uint64_t sequenceNumber, std::string path)
        : entry_(entry), sequenceNumber_(sequenceNumber), path_(std::move(path)) {}

    const ImapMessageEntry& Entry() const { return entry_; }
    uint64_t SequenceNumber() const { return sequenceNumber_; }
    // The file's size: what RFC822.SIZE reports.
    uint64_t Size();
    // The header fields, each with its continuation lines unfolded; empty
    // when the file can't be read.
    const std::vector<std::pair<std::string, std::string>>& Fields();
    // A body line (or, with `header`, also a header field, decoded) holds the
    // text, given case-blind (Charsets::FoldCase).
    bool Contains(const std::string& folded, bool header);

private:
    const ImapMessageEntry& entry_;
    uint64_t sequenceNumber_;
    std::string path_;
    std::optional<uint64_t> size_;
    std::optional<std::vector<std::pair<std::string, std::string>>> fields_;
};
