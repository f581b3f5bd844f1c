#pragma once
// The node cache of a B-tree: a number of node buckets that grows with the
// tree, so that an operation on a deep tree always finds an unpinned one.
#include "btree/Cacheb.h"
#include "btree/MnodeBucket.h"

#include <deque>

namespace btree {

class MnodeCache : public Cacheb {
public:
    static constexpr int32_t kDefaultBuckets = 16;

    explicit MnodeCache(int32_t buckets = kDefaultBuckets) { Grow(buckets); }
    // Adds empty buckets until there are at least that many.
    void Grow(int32_t buckets);

private:
    // A deque keeps the buckets in place while it grows.
    std::deque<MnodeBucket> m_Buckets;
};

} // namespace btree
