#pragma once
// The registry of custom IMAP keywords: each gets a flag bit of its own,
// from 2048 up to 2^63, kept in "Settings.ini" [IMAPFLAGS] so that every
// mailbox and connection uses the same bit, also after a restart.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ImapKeywords {
public:
    // What KeywordFlagBit answers for a keyword that could not be registered.
    static constexpr uint64_t kUnregistered = 512;
    static constexpr uint64_t kFirstBit = 2048;

    // The keyword's bit, registering it on first use; kUnregistered when the
    // registry is full, the file can't be written, or the name can't be a
    // settings key ("=", "," and brackets, control or 8-bit characters, ';'
    // or '#' first, which would make its line a comment).
    static uint64_t KeywordFlagBit(const std::string& keyword);
    // The bits of the keywords a STORE sets, registering them; nothing when
    // one can't be registered. The STORE is then refused (kRefusedEnd):
    // answered OK, it would set a keyword that never shows, and refused it
    // changes nothing the client would have to fetch again.
    static std::optional<uint64_t> KeywordFlagBits(const std::vector<std::string>& keywords);
    static constexpr const char* kRefusedEnd = " NO [CANNOT] keyword can't be stored\r\n";
    // The bits of those of the keywords that can be kept, registering them:
    // an APPEND stores its message with these rather than losing it whole
    // for a keyword the registry has no room for.
    static uint64_t KeptKeywordBits(const std::vector<std::string>& keywords);
    // A keyword not yet registered could still get a bit: the registry is
    // not full. Only then does SELECT offer new keywords ("\\*").
    static bool HasRoom();
    // Every registered keyword, as first written.
    static std::vector<std::string> Registered();
    // The bit of a registered keyword, 0 for any other; registers nothing.
    static uint64_t FindKeywordBit(const std::string& keyword);
    // The registered keywords whose bits are set, as first written.
    static std::vector<std::string> KeywordNames(uint64_t flags);
};
