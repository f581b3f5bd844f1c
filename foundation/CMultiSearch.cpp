/*
 * Builds an Aho-Corasick automaton for the given patterns, runs the text through it once and drops
 * it again. The steps depend on their order: AddPattern lays the patterns out as a tree in
 * states_, then the root's gaps are turned into loops, then BuildFailureLinks connects each state
 * to its longest proper suffix in the tree. The scan then never steps back in the text, because a
 * mismatch only changes the state.
 */
#include "foundation/CMultiSearch.h"

#include <cstring>
#include <deque>

namespace {

// Applied to pattern and text bytes alike, so both meet in upper case: 0x61 becomes 0x41. Bytes
// above 0x7F stay as they are.
uint8_t Fold(uint8_t byte, bool foldCase) {
    return (foldCase && byte >= 'a' && byte <= 'z') ? byte & ~0x20 : byte;
}

} // namespace

bool CMultiSearch::Search(const std::vector<const char*>& patterns, const char* text, size_t length,
                          MatchCallback callback, void* user, bool foldCase) {
    // One root and at most one state per pattern byte: "he" and "she" reserve 6. Shared beginnings
    // leave some unused.
    size_t budget = 1;
    for (const char* pattern : patterns)
        budget += std::strlen(pattern);
    states_.clear();
    states_.resize(budget);

    // The root has a transition for every byte; those no pattern starts with lead back to it.
    SetTransition(0, 0, kNone);
    // A second transition turns the root's storage into a table, which the loops below dereference
    // even when there are no patterns.
    SetTransition(0, 1, kNone);
    int stateCounter = 0;
    for (const char* pattern : patterns) {
        if (!AddPattern(pattern, stateCounter, foldCase)) {
            states_.clear();
            return false;
        }
    }
    // Must wait until the patterns are in: AddPattern takes kNone as the end of the known path.
    // From here on the root answers for each byte, which is what ends the failure loops.
    for (int& target : *states_[0].table) {
        if (target == kNone)
            target = 0;
    }
    BuildFailureLinks();

    int state = 0;
    for (uint64_t position = 0; position < length && text[position] != '\0';) {
        const uint8_t byte = Fold(static_cast<uint8_t>(text[position]), foldCase);
        // Falls back to ever shorter suffixes until one can go on with this byte, at the latest
        // the root.
        while (Target(state, byte) == kNone)
            state = states_[state].failure;
        state = Target(state, byte);
        ++position;
        for (const char* pattern : states_[state].outputs) {
            // The position is already past the match: in "ushers" both patterns end at 4, so "she"
            // starts at 1 and "he" at 2. The callback must not call Search on this object, which
            // would clear the outputs being walked.
            if (!callback(pattern, position - std::strlen(pattern), user, pattern)) {
                states_.clear();
                return true;
            }
        }
    }
    states_.clear();
    return true;
}

bool CMultiSearch::AddPattern(const char* pattern, int& stateCounter, bool foldCase) {
    if (*pattern == '\0')
        return true; // would match between any two bytes
    int state = 0;
    const char* p = pattern;
    // Follows the part shared with earlier patterns; after "he", the pattern "her" adds just one
    // state.
    for (int next; *p != '\0' && (next = Target(state, Fold(static_cast<uint8_t>(*p), foldCase))) != kNone; ++p)
        state = next;
    for (; *p != '\0'; ++p) {
        if (static_cast<size_t>(++stateCounter) >= states_.size())
            return false;
        SetTransition(state, Fold(static_cast<uint8_t>(*p), foldCase), stateCounter);
        state = stateCounter;
    }
    auto& outputs = states_[state].outputs;
    // The pointer itself is kept, so the string must outlive the scan. Patterns that end in the
    // same state, such as duplicates, are each reported, the latest added first.
    outputs.insert(outputs.begin(), pattern);
    return true;
}

void CMultiSearch::SetTransition(int state, uint8_t byte, int target) {
    State& s = states_[state];
    switch (s.kind) {
    case State::Kind::None:
        s.kind = State::Kind::One;
        s.byte = byte;
        s.target = target;
        break;
    case State::Kind::Table:
        (*s.table)[byte] = target;
        break;
    // Expects a byte that has no transition yet, as AddPattern ensures; any second call for a
    // state builds the table.
    case State::Kind::One:
        s.table = std::make_unique<std::array<int, 256>>();
        s.table->fill(kNone);
        (*s.table)[s.byte] = s.target;
        (*s.table)[byte] = target;
        s.kind = State::Kind::Table;
        break;
    }
}

int CMultiSearch::Target(int state, uint8_t byte) const {
    const State& s = states_[state];
    switch (s.kind) {
    case State::Kind::One:
        return s.byte == byte ? s.target : kNone;
    case State::Kind::Table:
        return (*s.table)[byte];
    default:
        return kNone;
    }
}

// Goes breadth-first, since a failure target is shorter than its child: its own link and outputs
// must be complete before the child inherits them.
void CMultiSearch::BuildFailureLinks() {
    std::deque<int> queue;
    for (int child : *states_[0].table) {
        // A target of 0 is the root's loop, not a child.
        if (child != 0) {
            states_[child].failure = 0;
            queue.push_back(child);
        }
    }
    while (!queue.empty()) {
        const int state = queue.front();
        queue.pop_front();
        const State& s = states_[state];
        if (s.kind == State::Kind::One) {
            queue.push_back(s.target);
            LinkFailure(s.failure, s.target, s.byte);
        } else if (s.kind == State::Kind::Table) {
            for (int byte = 0; byte < 256; ++byte) {
                const int child = (*s.table)[byte];
                if (child != kNone) {
                    queue.push_back(child);
                    LinkFailure(s.failure, child, static_cast<uint8_t>(byte));
                }
            }
        }
    }
}

void CMultiSearch::LinkFailure(int failure, int child, uint8_t byte) {
    // For the "e" of "she", the parent "sh" fails to "h", which continues to "he"; so "she" links
    // to "he" and reports it too.
    while (Target(failure, byte) == kNone)
        failure = states_[failure].failure;
    const int target = Target(failure, byte);
    states_[child].failure = target;

    // The inherited outputs go behind the child's own: the first one, then
    // the rest in reverse order.
    const auto& inherited = states_[target].outputs;
    auto& outputs = states_[child].outputs;
    if (!inherited.empty()) {
        outputs.push_back(inherited.front());
        // Inherited A, B, C are appended as A, C, B. The target lies nearer the root than the
        // child, so the two lists are never the same vector.
        outputs.insert(outputs.end(), inherited.rbegin(), inherited.rend() - 1);
    }
}
