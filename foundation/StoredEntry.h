#pragma once
// A stored configuration entry is a comma list whose items an entry struct
// names by position (0xB6 stands for a comma inside an item). The struct keeps
// beside its named fields what it needs to write the line back byte for byte:
// how many items the line had (look-ups skip entries too short for them, so
// an item missing and an item empty stay different), the items past the named
// ones, and a closing comma, which the list reader drops.
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct StoredEntry {
    size_t itemCount = 0;
    std::vector<std::string> extra;
    bool closingComma = false;

    // Cuts a stored value into its items and notes its shape here.
    std::vector<std::string> Split(const std::string& value);
    // The line of these items in the shape noted here.
    std::string Join(const std::vector<std::string>& items) const;
};

// Which member holds which item, item 0 first.
template <class Entry, size_t N>
using EntryLayout = std::array<std::string Entry::*, N>;

// Hands the items to the entry's fields in layout order, the rest to its extra items.
template <class Entry, size_t N>
void FillEntry(Entry& entry, std::vector<std::string> items, const EntryLayout<Entry, N>& layout) {
    entry.stored.itemCount = items.size();
    for (size_t i = 0; i < items.size(); ++i) {
        if (i < N)
            entry.*layout[i] = std::move(items[i]);
        else
            entry.stored.extra.push_back(std::move(items[i]));
    }
}

// The entry of a stored value; named fields the line lacks stay empty.
template <class Entry, size_t N>
Entry ParseEntry(const std::string& value, const EntryLayout<Entry, N>& layout) {
    Entry entry;
    FillEntry(entry, entry.stored.Split(value), layout);
    return entry;
}

// The entry of items already cut from a line (the list pages hand their rows
// over so); it writes back without a closing comma.
template <class Entry, size_t N>
Entry EntryOfItems(std::vector<std::string> items, const EntryLayout<Entry, N>& layout) {
    Entry entry;
    FillEntry(entry, std::move(items), layout);
    return entry;
}

// The stored value of an entry: as many items as it was read with, or more
// when a field past them was filled in since.
template <class Entry, size_t N>
std::string WriteEntry(const Entry& entry, const EntryLayout<Entry, N>& layout) {
    const StoredEntry& stored = entry.stored;
    size_t count = stored.extra.empty() ? stored.itemCount : N + stored.extra.size();
    for (size_t i = N; i > count; --i) {
        if (!(entry.*layout[i - 1]).empty()) {
            count = i;
            break;
        }
    }
    std::vector<std::string> items;
    for (size_t i = 0; i < count; ++i) items.push_back(i < N ? entry.*layout[i] : stored.extra[i - N]);
    return stored.Join(items);
}
