/*
 * Converts a node between its page image and memory and edits its sorted slots. A record and the
 * child to its right move together, while the leftmost child stays put. Callers keep the count
 * within 0 to 5.
 */
#include "btree/Mnode.h"

#include "btree/LittleEndian.h"

#include <cstring>

namespace btree {

bool Mnode::Decode(const uint8_t* page) {
    const uint32_t stored = Get32(page);
    if (stored > static_cast<uint32_t>(kMaxRecords)) return false;
    count = static_cast<int32_t>(stored);
    left = Get32(page + 4);
    for (int i = 0; i < kMaxRecords; ++i) {
        // Slot 4 has its record at 104 and its child at 124, which ends the page at 128.
        std::memcpy(records[i].data(), page + 8 + 24 * i, kRecordSize);
        right[i] = Get32(page + 28 + 24 * i);
    }
    return true;
}

void Mnode::Encode(uint8_t* page) const {
    std::memset(page, 0, kPageSize);
    Put32(page, static_cast<uint32_t>(count));
    Put32(page + 4, left);
    for (int i = 0; i < kMaxRecords; ++i) {
        std::memcpy(page + 8 + 24 * i, records[i].data(), kRecordSize);
        Put32(page + 28 + 24 * i, right[i]);
    }
}

void Mnode::SetChild(int index, uint32_t page) {
    if (index < 0)
        left = page;
    else
        right[index] = page;
}

void Mnode::InsertAt(int position, const Image& record, uint32_t rightChild) {
    // Runs from the end so that no slot is overwritten before it is copied: with count 3 and
    // position 1, 2 moves to 3, then 1 to 2.
    for (int i = count; i > position; --i) {
        records[i] = records[i - 1];
        right[i] = right[i - 1];
    }
    records[position] = record;
    right[position] = rightChild;
    ++count;
}

void Mnode::RemoveAt(int position) {
    for (int i = position; i + 1 < count; ++i) {
        records[i] = records[i + 1];
        right[i] = right[i + 1];
    }
    --count;
    records[count] = Image{};
    right[count] = 0;
}

int Mnode::CompareKeys(const Image& a, const Image& b) {
    for (uint32_t i = 0; i < kKeySize; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        // Both names end here, so bytes behind the zero don't count.
        if (a[i] == 0) return 0;
    }
    return 0;
}

} // namespace btree
