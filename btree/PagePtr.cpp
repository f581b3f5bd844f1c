/*
 * Pins a page's bucket for as long as its contents are used, and remembers that bucket to spare a
 * search next time. As the cache may have given the bucket to another page meanwhile, its page
 * number is compared before it is trusted.
 */
#include "btree/PagePtr.h"

#include "btree/Bucketb.h"
#include "btree/Cacheb.h"
#include "btree/ExceptionHandler.h"

namespace btree {

PagePtr& PagePtr::operator=(const PagePtr& other) {
    if (this == &other) return *this;
    Unpin();
    m_Page = other.m_Page;
    m_Bucket = other.m_Bucket;
    m_Cache = other.m_Cache;
    return *this;
}

void PagePtr::Pin() {
    if (m_Pinned) return;
    if (m_Bucket && m_Bucket->page == m_Page) {
        if (m_Page == 0) ExceptionHandler::Instance().Raise(ExceptionHandler::kNullPointer);
        ++m_Bucket->pins;
        ++m_Cache->hits;
        m_Pinned = true;
        return;
    }
    // Get has already added the pin, so only the flag is set below.
    m_Bucket = m_Cache ? m_Cache->Get(m_Page, true) : nullptr;
    if (!m_Bucket) ExceptionHandler::Instance().Raise(ExceptionHandler::kNullPointer);
    m_Pinned = true;
}

void PagePtr::Unpin() {
    if (!m_Pinned) return;
    --m_Bucket->pins;
    m_Pinned = false;
}

void PagePtr::Allocate(uint32_t size, uint32_t page) {
    Unpin();
    if (page == 0) page = m_Cache->File()->Allocate(size);
    m_Page = page;
    m_Bucket = m_Cache->Get(page, false);
    if (!m_Bucket) {
        m_Page = 0;
        return;
    }
    m_Bucket->dirty = true;
    m_Pinned = true;
}

void PagePtr::Free(uint32_t size) {
    const bool heldByUs = m_Bucket && m_Bucket->page == m_Page;
    // Any pin besides our own means another pointer still uses the page.
    if (heldByUs && m_Bucket->pins > (m_Pinned ? 1 : 0))
        ExceptionHandler::Instance().Raise(ExceptionHandler::kDangling);
    m_Cache->File()->Free(size, m_Page);
    Unpin();
    // The freed block now starts with a list header in the file; a bucket left dirty would later
    // write the old node over it.
    if (heldByUs) {
        m_Bucket->page = 0;
        m_Bucket->pins = 0;
        m_Bucket->dirty = false;
    }
    m_Page = 0;
}

void PagePtr::MarkDirty() {
    if (m_Bucket) m_Bucket->dirty = true;
}

} // namespace btree
