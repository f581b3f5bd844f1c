/*
 * Serves pages from a fixed set of buckets linked in a ring, where the bucket before the head is
 * the one reused first. Get searches from the head, moves what it finds or fills to the front and
 * returns it with one more pin, which the taker must give back. FlushAll and Reset visit the ring
 * through ForEach and leave its order alone.
 */
#include "btree/Cacheb.h"

#include "btree/Bucketb.h"
#include "btree/ExceptionHandler.h"

namespace btree {

template <class Visit>
void Cacheb::ForEach(Visit visit) {
    Bucketb* bucket = m_Head;
    for (int32_t i = 0; i < m_Count; ++i, bucket = bucket->next) visit(*bucket);
}

void Cacheb::AddBucket(Bucketb* bucket) {
    if (!m_Head) {
        // A lone bucket is its own neighbour, so the links are never null and the head's previous
        // is always the back.
        bucket->previous = bucket->next = bucket;
        m_Head = bucket;
    } else {
        Bucketb* last = m_Head->previous;
        bucket->previous = last;
        bucket->next = m_Head;
        last->next = bucket;
        m_Head->previous = bucket;
    }
    ++m_Count;
}

void Cacheb::MoveToFront(Bucketb* bucket) {
    if (bucket == m_Head) return;
    bucket->previous->next = bucket->next;
    bucket->next->previous = bucket->previous;
    Bucketb* last = m_Head->previous;
    bucket->previous = last;
    bucket->next = m_Head;
    last->next = bucket;
    m_Head->previous = bucket;
    m_Head = bucket;
}

Bucketb* Cacheb::Get(uint32_t page, bool load) {
    if (page == 0 || !m_Head) return nullptr;
    Bucketb* bucket = m_Head;
    for (int32_t i = 0; i < m_Count; ++i, bucket = bucket->next) {
        if (bucket->page != page) continue;
        ++hits;
        MoveToFront(bucket);
        ++bucket->pins;
        return bucket;
    }
    ++misses;
    Bucketb* victim = m_Head->previous;
    int32_t tried = 0;
    while (victim->pins > 0 && ++tried < m_Count) victim = victim->previous;
    if (victim->pins > 0) ExceptionHandler::Instance().Raise(ExceptionHandler::kCacheFull);
    // Must come before the page number changes, as WritePage writes to the offset in bucket.page.
    if (victim->dirty && victim->page) victim->WritePage(*m_File);
    MoveToFront(victim);
    victim->page = page;
    victim->dirty = false;
    if (load) {
        try {
            victim->ReadPage(*m_File);
        } catch (...) {
            // Page 0 is never looked up, so a half-read bucket can't be found as a hit later.
            victim->page = 0;
            throw;
        }
    } else {
        victim->ClearPage();
    }
    if (!m_File->IsUsableAndOpen()) return nullptr;
    ++victim->pins;
    return victim;
}

void Cacheb::FlushAll(bool clear) {
    const bool writable = m_File && m_File->IsWritable();
    ForEach([&](Bucketb& bucket) {
        if (bucket.page && bucket.dirty && writable) bucket.WritePage(*m_File);
        if (!clear) return;
        if (bucket.pins > 0) ExceptionHandler::Instance().Raise(ExceptionHandler::kDangling);
        bucket.page = 0;
        bucket.dirty = false;
    });
}

void Cacheb::Reset() {
    ForEach([](Bucketb& bucket) {
        bucket.page = 0;
        bucket.pins = 0;
        bucket.dirty = false;
    });
}

} // namespace btree
