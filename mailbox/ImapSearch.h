#pragma once
// The keys of one SEARCH as a tree: the grammar adds a node for every key
// and combines them (a list of keys is AND, NOT and OR take the next keys,
// parentheses group), so any key may stand under NOT and OR. Texts are
// matched as plain substrings of the decoded text (MIME encoded words in
// header fields), without regard to letter case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ImapSearchMessage;

class ImapSearch {
public:
    // Key codes of the grammar: dates 2-7, texts 8-14, sizes 15-16, HEADER 17.
    enum Code : int {
        kBefore = 2, kOn, kSince, kSentBefore, kSentOn, kSentSince,
        kBcc, kBody, kCc, kFrom, kSubject, kText, kTo, kLarger, kSmaller, kHeader,
    };

    // CHARSET of the command, given before its keys: the search texts are
    // in it. A charset the server can't read fails the whole command.
    void SetCharset(const std::string& name);
    bool CharsetKnown() const { return charsetKnown_; }

    // Each answers the new node's number.
    size_t All();
    // A flag key written as a 16-bit mask: the flags themselves ("any of
    // them set"), or with bit 15 set their complement ("none of them set").
    size_t FlagMask(uint64_t mask);
    // KEYWORD and UNKEYWORD of a registered keyword's bit; an unknown
    // keyword (bit 0) is set on no message.
    size_t Keyword(uint64_t bit, bool unset);
    size_t Key(int code, const std::string& value, const std::string& second = "");
    // The messages a message-set key names, by index in the mailbox.
    size_t Set(std::vector<bool> named);
    size_t Not(size_t operand);
    size_t Or(size_t first, size_t second);
    size_t And(size_t first, size_t second);

    void SetRoot(size_t node) { root_ = node; }
    bool HasRoot() const { return !nodes_.empty(); }
    // Whether the message matches the whole search.
    bool EvaluateSearch(ImapSearchMessage& message) const { return Matches(root_, message); }
    // The tree as text, for tests.
    std::string Describe() const { return nodes_.empty() ? "" : Describe(root_); }

    // "1-Feb-1994" (day, month name, year, anything between) as a day
    // number; false when no day, month or year is found.
    static bool ParseDay(const std::string& text, int64_t& day);
    // Whether `text` (raw bytes: UTF-8, else ISO-8859-1) holds `folded`, a
    // text already made case-blind with Charsets::FoldCase.
    static bool ContainsFolded(std::string_view text, const std::string& folded);

private:
    enum class Kind { kAll, kAnyFlag, kNoFlag, kDate, kText, kSize, kHeader, kSet, kNot, kOr, kAnd };
    struct Node {
        explicit Node(Kind which) : kind(which) {}
        Kind kind;
        int code = 0;
        uint64_t number = 0;
        int64_t day = 0;
        std::string text;
        // The search text as UTF-8, case-blind.
        std::string folded;
        std::string field;
        size_t first = 0;
        size_t second = 0;
        std::vector<bool> named;
    };

    size_t Add(Node node);
    bool Matches(size_t index, ImapSearchMessage& message) const;
    bool MatchesDate(const Node& node, ImapSearchMessage& message) const;
    bool MatchesText(const Node& node, ImapSearchMessage& message) const;
    std::string Describe(size_t index) const;

    std::vector<Node> nodes_;
    size_t root_ = 0;
    std::string charset_ = "UTF-8";
    bool charsetKnown_ = true;
};
