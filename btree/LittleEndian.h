#pragma once
// Field by field little-endian images: the file format is the same on every
// host, whatever its byte order or structure layout.
#include <cstdint>

namespace btree {

inline uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

inline void Put32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void Put64(uint8_t* p, uint64_t value) {
    Put32(p, static_cast<uint32_t>(value));
    Put32(p + 4, static_cast<uint32_t>(value >> 32));
}

} // namespace btree
