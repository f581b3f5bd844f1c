#pragma once
// A page cache over an Fmgr: a ring of buckets, most recently used first.
// A page not held takes the least recently used bucket that no pointer
// pins, writing back what it held when changed.
#include "btree/CountedObj.h"
#include "btree/Fmgr.h"

#include <cstdint>

namespace btree {

class Bucketb;

class Cacheb {
public:
    Cacheb() = default;
    virtual ~Cacheb() = default;
    Cacheb(const Cacheb&) = delete;
    Cacheb& operator=(const Cacheb&) = delete;

    // The bucket holding the page, pinned once more; with `load` a page
    // brought in is read from the file. Null for page 0 or a file that
    // failed; "Cache full" when every bucket is pinned.
    virtual Bucketb* Get(uint32_t page, bool load);
    // Writes every changed page when the file is writable; with `clear`
    // empties every bucket (a pinned one is a dangling pointer).
    void FlushAll(bool clear);
    // Empties every bucket without writing.
    void Reset();

    void SetFile(Counted<Fmgr> file) { m_File = std::move(file); }
    Fmgr* File() const { return m_File.Get(); }
    int32_t Buckets() const { return m_Count; }
    int32_t hits = 0;
    int32_t misses = 0;

protected:
    // Puts a bucket at the back (least recently used end) of the ring.
    void AddBucket(Bucketb* bucket);

private:
    void MoveToFront(Bucketb* bucket);
    template <class Visit>
    void ForEach(Visit visit);

    Counted<Fmgr> m_File;
    Bucketb* m_Head = nullptr;
    int32_t m_Count = 0;
};

} // namespace btree
