#pragma once
// One record of the cache index: a cache file's name (its key in the
// tree), when it was last used (seconds since 1970, UTC) and its size.
// Stored as 20 bytes: the name zero-terminated in 12, then time and size
// little-endian.
#include "btree/Mnode.h"

#include <cstdint>
#include <string>

struct CIndexData {
    static constexpr size_t kNameSize = 12;

    char name[kNameSize] = {};
    uint32_t time = 0;
    uint32_t size = 0;

    CIndexData() = default;
    // The name is cut to 11 characters, so it always ends in a zero.
    CIndexData(const std::string& fileName, uint32_t lastUse, uint32_t bytes);

    std::string Name() const;
    void ToImage(btree::Mnode::Image& image) const;
    void FromImage(const btree::Mnode::Image& image);
};
