/*
 * Converts a cache index record between its fields and the fixed image that the tree stores,
 * keeping the name zero-terminated in both directions.
 */
#include "proxy/CIndexData.h"

#include "btree/LittleEndian.h"

#include <algorithm>
#include <cstring>

CIndexData::CIndexData(const std::string& fileName, uint32_t lastUse, uint32_t bytes) : time(lastUse), size(bytes) {
    std::memcpy(name, fileName.data(), std::min(fileName.size(), kNameSize - 1));
}

std::string CIndexData::Name() const { return std::string(name, strnlen(name, kNameSize)); }

void CIndexData::ToImage(btree::Mnode::Image& image) const {
    image.fill(0);
    // Only 11 bytes are copied: the twelfth stays zero from the fill above.
    std::memcpy(image.data(), name, kNameSize - 1);
    btree::Put32(image.data() + 12, time);
    btree::Put32(image.data() + 16, size);
}

void CIndexData::FromImage(const btree::Mnode::Image& image) {
    std::memcpy(name, image.data(), kNameSize);
    // A damaged file may hold a name without its zero.
    name[kNameSize - 1] = 0;
    time = btree::Get32(image.data() + 12);
    size = btree::Get32(image.data() + 16);
}
