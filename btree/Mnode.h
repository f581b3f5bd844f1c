#pragma once
// The image of one 128-byte node page: record count, leftmost child, and
// five slots of a 20-byte record followed by the child to its right. The
// key of a record is its first 12 bytes, a name compared as unsigned bytes
// up to its zero.
#include <array>
#include <cstdint>

namespace btree {

struct Mnode {
    static constexpr int kMaxRecords = 5;
    static constexpr uint32_t kRecordSize = 20;
    static constexpr uint32_t kKeySize = 12;
    static constexpr uint32_t kPageSize = 128;
    using Image = std::array<uint8_t, kRecordSize>;

    int32_t count = 0;
    uint32_t left = 0;
    Image records[kMaxRecords]{};
    uint32_t right[kMaxRecords]{};

    // False when the page holds an impossible record count.
    bool Decode(const uint8_t* page);
    void Encode(uint8_t* page) const;

    bool IsLeaf() const { return left == 0; }
    // The child right of record `index`; -1 is the leftmost child.
    uint32_t Child(int index) const { return index < 0 ? left : right[index]; }
    void SetChild(int index, uint32_t page);
    void InsertAt(int position, const Image& record, uint32_t rightChild);
    void RemoveAt(int position);

    static int CompareKeys(const Image& a, const Image& b);
};

} // namespace btree
