#include "mailbox/ImapParseContext.h"

#include <algorithm>

void ImapParseContext::AddNumberRange(uint64_t first, uint64_t last, bool searchSet) {
    if (first > last) std::swap(first, last);
    if (!UidsMeant(searchSet)) {
        last = std::min<uint64_t>(last, selected.size());
        for (uint64_t n = std::max<uint64_t>(first, 1); n <= last; ++n) numbers.push_back(n);
        return;
    }
    for (const ImapMessageEntry& entry : selected) {
        const auto uidValue = static_cast<uint64_t>(entry.ImapUid);
        if (uidValue >= first && uidValue <= last) numbers.push_back(uidValue);
    }
}

uint64_t ImapParseContext::HighestMessageNumber(bool searchSet) const {
    if (!UidsMeant(searchSet)) return selected.size();
    return selected.empty() ? 0 : static_cast<uint64_t>(selected.back().ImapUid);
}

void ImapParseContext::ResolveMessageSet(bool searchSet) {
    const bool uids = UidsMeant(searchSet);
    // A message named twice is answered once.
    std::vector<bool> named(selected.size(), false);
    for (const ImapMessageEntry* entry : messages) named[static_cast<size_t>(entry - selected.data())] = true;
    for (uint64_t number : numbers) {
        const ImapMessageEntry* found = nullptr;
        if (!uids) {
            if (number >= 1 && number <= selected.size()) found = &selected[number - 1];
        } else {
            auto it = std::lower_bound(selected.begin(), selected.end(), number,
                                       [](const ImapMessageEntry& e, uint64_t n) {
                                           return static_cast<uint64_t>(e.ImapUid) < n;
                                       });
            if (it != selected.end() && static_cast<uint64_t>(it->ImapUid) == number) found = &*it;
        }
        if (!found || named[static_cast<size_t>(found - selected.data())]) continue;
        named[static_cast<size_t>(found - selected.data())] = true;
        messages.push_back(found);
    }
    numbers.clear();
    if (searchSet) searchUid = false;
}

void ImapParseContext::CaptureLiteral(uint64_t size) {
    const size_t start = std::min(position, command.size());
    const size_t take = static_cast<size_t>(std::min<uint64_t>(size, command.size() - start));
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
