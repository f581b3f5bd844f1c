/*
 * Appends node buckets at the reuse end of the ring and never removes one.
 */
#include "btree/MnodeCache.h"

namespace btree {

void MnodeCache::Grow(int32_t buckets) {
    while (static_cast<int32_t>(m_Buckets.size()) < buckets) {
        m_Buckets.emplace_back();
        AddBucket(&m_Buckets.back());
    }
}

} // namespace btree
