#pragma once
// One bucket of a page cache: which page it holds (0 = none), how many page
// pointers pin it, whether it holds changes not yet written, and its place
// in the cache's ring (front = most recently used).
#include <cstdint>

namespace btree {

class Fmgr;

class Bucketb {
public:
    virtual ~Bucketb() = default;
    virtual void ReadPage(Fmgr& file) = 0;
    virtual void WritePage(Fmgr& file) = 0;
    // An empty page image (a new page is all zeros).
    virtual void ClearPage() = 0;

    uint32_t page = 0;
    int32_t pins = 0;
    bool dirty = false;
    Bucketb* previous = nullptr;
    Bucketb* next = nullptr;
};

} // namespace btree
