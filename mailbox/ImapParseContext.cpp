#include "mailbox/ImapParseContext.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace {

// The messages named so far, as disjoint ranges of positions [begin, end)
// keyed by their begin; ranges that touch are one.
class NamedPositions {
public:
    // Calls `take` for each position of [begin, end) not named before, in
    // ascending order, and names them all. The ranges it passes over are
    // merged into one, so many ranges over the same messages cost little.
    template <typename Take> void Name(size_t begin, size_t end, Take take) {
        if (begin >= end) return;
        size_t from = begin, to = end;
        auto it = ranges_.upper_bound(begin);
        if (it != ranges_.begin() && std::prev(it)->second >= begin) --it;
        size_t at = begin;
        while (it != ranges_.end() && it->first <= end) {
            for (; at < it->first; ++at) take(at);
            at = std::max(at, it->second);
            from = std::min(from, it->first);
            to = std::max(to, it->second);
            it = ranges_.erase(it);
        }
        for (; at < end; ++at) take(at);
        ranges_.emplace(from, to);
    }

private:
    std::map<size_t, size_t> ranges_;
};

} // namespace

void ImapParseContext::AddNumberRange(uint64_t first, uint64_t last, bool searchSet) {
    if (first > last) std::swap(first, last);
    if (!UidsMeant(searchSet)) {
        first = std::max<uint64_t>(first, 1);
        last = std::min<uint64_t>(last, selected.size());
        if (first <= last) ranges.emplace_back(static_cast<size_t>(first - 1), static_cast<size_t>(last));
        return;
    }
    // The list is in UID order.
    const auto uidOf = [](const ImapMessageEntry& entry) { return static_cast<uint64_t>(entry.ImapUid); };
    const auto begin = std::lower_bound(selected.begin(), selected.end(), first,
                                        [&](const ImapMessageEntry& e, uint64_t n) { return uidOf(e) < n; });
    const auto end = std::upper_bound(begin, selected.end(), last,
                                      [&](uint64_t n, const ImapMessageEntry& e) { return n < uidOf(e); });
    if (begin < end)
        ranges.emplace_back(static_cast<size_t>(begin - selected.begin()), static_cast<size_t>(end - selected.begin()));
}

uint64_t ImapParseContext::HighestMessageNumber(bool searchSet) const {
    if (!UidsMeant(searchSet)) return selected.size();
    return selected.empty() ? 0 : static_cast<uint64_t>(selected.back().ImapUid);
}

void ImapParseContext::ResolveMessageSet(bool searchSet) {
    // A message named twice is answered once.
    NamedPositions named;
    for (const ImapMessageEntry* entry : messages) {
        const size_t at = static_cast<size_t>(entry - selected.data());
        named.Name(at, at + 1, [](size_t) {});
    }
    for (const auto& [begin, end] : ranges)
        named.Name(begin, end, [this](size_t at) { messages.push_back(&selected[at]); });
    ranges.clear();
    if (searchSet) searchUid = false;
}

void ImapParseContext::CaptureLiteral(uint64_t size) {
    const size_t start = std::min(position, command.size());
    const size_t take = static_cast<size_t>(std::min<uint64_t>(size, command.size() - start));
    if (start + take == command.size() && take > start) {
        // A literal that ends the command (an APPEND's message) moves out
        // of it: only the shorter text before it is copied.
        std::string before = command.substr(0, start);
        strings.push_back(std::move(command));
        strings.back().erase(0, start);
        command = std::move(before);
        return;
    }
    strings.push_back(command.substr(start, take));
    command.erase(start, take);
}

bool ImapParseContext::TakeLiteralString(std::string& value) {
    if (strings.empty()) return false;
    value = std::move(strings.back());
    strings.pop_back();
    return value.size() <= 255;
}

size_t ImapParseContext::SearchSetKey() {
    std::vector<const ImapMessageEntry*> named;
    named.swap(messages);
    ResolveMessageSet(true);
    std::vector<bool> set(selected.size(), false);
    for (const ImapMessageEntry* entry : messages) set[static_cast<size_t>(entry - selected.data())] = true;
    messages.swap(named);
    return search.Set(std::move(set));
}

ImapMessageEntry& ImapParseContext::Writable(size_t index) {
    if (selected.IsShared()) {
        std::vector<size_t> positions;
        positions.reserve(messages.size());
        for (const ImapMessageEntry* entry : messages)
            positions.push_back(static_cast<size_t>(entry - selected.data()));
        const ImapMessageEntry* own = selected.Own().data();
        for (size_t i = 0; i < messages.size(); ++i) messages[i] = own + positions[i];
    }
    return selected.Own()[static_cast<size_t>(messages[index] - selected.data())];
}
