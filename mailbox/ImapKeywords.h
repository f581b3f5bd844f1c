#pragma once
// The registry of custom IMAP keywords: each gets a flag bit of its own,
// from 2048 up to 2^63, kept in "Settings.ini" [IMAPFLAGS] so that every
// mailbox and connection uses the same bit, also after a restart.
#include <cstdint>
#include <string>
#include <vector>

class ImapKeywords {
public:
    // The bit shared by keywords that could not be registered.
    static constexpr uint64_t kUnregistered = 512;
    static constexpr uint64_t kFirstBit = 2048;

    // The keyword's bit, registering it on first use; kUnregistered when the
    // registry is full, the file can't be written, or the name can't be a
    // settings key ("=", "," and brackets, control or 8-bit characters).
    static uint64_t KeywordFlagBit(const std::string& keyword);
    // The bit of a registered keyword, 0 for any other; registers nothing.
    static uint64_t FindKeywordBit(const std::string& keyword);
    // The registered keywords whose bits are set, as first written.
    static std::vector<std::string> KeywordNames(uint64_t flags);
};
