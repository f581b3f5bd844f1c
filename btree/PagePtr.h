#pragma once
// A counted page pointer: a page number and the cache bucket it last used.
// While pinned its bucket can't be evicted; the pin ends with Unpin or with
// the pointer's life, so a failure thrown mid-operation leaves no pin behind.
// A copy takes the page and bucket, never the pin.
#include <cstdint>

namespace btree {

class Bucketb;
class Cacheb;

class PagePtr {
public:
    PagePtr() = default;
    PagePtr(Cacheb& cache, uint32_t page) : m_Page(page), m_Cache(&cache) {}
    PagePtr(const PagePtr& other) : m_Page(other.m_Page), m_Bucket(other.m_Bucket), m_Cache(other.m_Cache) {}
    PagePtr& operator=(const PagePtr& other);
    ~PagePtr() { Unpin(); }

    void Pin();
    void Unpin();
    // A new page (page 0) or the given one as an empty, changed, pinned page.
    void Allocate(uint32_t size, uint32_t page = 0);
    // Gives the page back to the file's free list.
    void Free(uint32_t size);
    void MarkDirty();

    uint32_t Page() const { return m_Page; }
    bool IsPinned() const { return m_Pinned; }
    // The pinned bucket, as its kind.
    template <class Bucket>
    Bucket& As() const {
        return *static_cast<Bucket*>(m_Bucket);
    }

private:
    uint32_t m_Page = 0;
    Bucketb* m_Bucket = nullptr;
    Cacheb* m_Cache = nullptr;
    bool m_Pinned = false;
};

} // namespace btree
