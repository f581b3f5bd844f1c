#pragma once
// The whole of a group's "index.db": three little-endian 64-bit numbers.
#include <cstdint>

struct GroupIndexRecord {
    static constexpr uint32_t kSize = 24;

    uint64_t first = 0; // first article held; 0 while the group holds none
    uint64_t last = 0;  // highest number stored; never lowered
    uint64_t count = 0; // articles held
};
