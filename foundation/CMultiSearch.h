#pragma once
// Finds every occurrence of any of a set of byte strings in one pass over a
// text (Aho-Corasick). The automaton is built for one call of Search and
// freed again; a state keeps a single transition until it needs a second one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class CMultiSearch {
public:
    // Called per match with the pattern, the match's start offset in the
    // text, the user pointer and the pattern again; false ends the scan.
    using MatchCallback = bool (*)(const char* pattern, uint64_t start, void* user, const char* samePattern);

    CMultiSearch() = default;
    virtual ~CMultiSearch() = default;

    // Reports the matches of the zero-terminated patterns in text (at most
    // length bytes, ending at the first zero byte). With foldCase, ASCII
    // letters match either case. Empty patterns are ignored. False only when
    // the automaton cannot be built.
    bool Search(const std::vector<const char*>& patterns, const char* text, size_t length, MatchCallback callback,
                void* user, bool foldCase);

private:
    static constexpr int kNone = -1;

    struct State {
        enum class Kind { None, One, Table } kind = Kind::None;
        uint8_t byte = 0;   // the one transition's byte
        int target = kNone; // the one transition's target
        std::unique_ptr<std::array<int, 256>> table;
        int failure = 0;
        std::vector<const char*> outputs;
    };

    bool AddPattern(const char* pattern, int& stateCounter, bool foldCase);
    void SetTransition(int state, uint8_t byte, int target);
    void BuildFailureLinks();
    void LinkFailure(int failure, int child, uint8_t byte);
    int Target(int state, uint8_t byte) const;

    std::vector<State> states_;
};
