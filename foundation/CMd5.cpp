/*
 * Computes MD5 over data fed in pieces and builds HMAC-MD5 out of two such digests. Update counts
 * the bits, sends each full 64-byte block through Transform into state_ and keeps the remainder in
 * buffer_. Final pads by calling Update itself, then copies state_ to digest_, which GetHexDigest
 * turns into text. An object serves one message: Final zeroes state_, and only the constructor
 * sets the starting values.
 */
#include "foundation/CMd5.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Per-round shift amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// floor(abs(sin(i + 1)) * 2^32), the additive constants of the 64 steps.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// n must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined; kShift holds 4 to
// 23.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Built from single bytes, so neither the host's byte order nor the alignment of p matters: 78 56
// 34 12 gives 0x12345678.
uint32_t LoadLittleEndian(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLittleEndian(uint32_t v, uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace

CMd5::CMd5()
    : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, count_{0, 0}, buffer_{}, digest_{}, hexDigest_{} {}

void CMd5::Update(const void* data, size_t length) {
    const auto* input = static_cast<const uint8_t*>(data);
    // The buffer's fill level isn't stored but follows from the bit count: after 70 bytes it is
    // 560, 560 >> 3 is 70, and 70 & 63 leaves 6.
    size_t used = (count_[0] >> 3) & (kBlockSize - 1);

    // Joined to 64 bits so that a carry out of the low word reaches the high one; the total wraps
    // at 2^64, as MD5 defines it.
    const uint64_t bits = (uint64_t(count_[1]) << 32 | count_[0]) + uint64_t(length) * 8;
    count_[0] = uint32_t(bits);
    count_[1] = uint32_t(bits >> 32);

    // Waiting bytes come first in the message, so they are completed to a block before new input
    // is hashed. With 60 waiting and 10 new, 4 fill the block and 6 go on to the code below.
    if (used > 0) {
        const size_t take = std::min(length, kBlockSize - used);
        std::memcpy(buffer_ + used, input, take);
        input += take;
        length -= take;
        used += take;
        // The input is used up and the block still has a gap, so it must not be transformed yet.
        if (used < kBlockSize)
            return;
        Transform(buffer_);
    }
    for (; length >= kBlockSize; input += kBlockSize, length -= kBlockSize)
        Transform(input);
    // Fewer than 64 bytes are left and the buffer holds nothing pending, so they go to its start.
    std::memcpy(buffer_, input, length);
}

void CMd5::Final() {
    // Saved before padding, because the Update calls below add the padding to count_ as well.
    uint8_t bitCount[8];
    StoreLittleEndian(count_[0], bitCount);
    StoreLittleEndian(count_[1], bitCount + 4);

    // Pad with 0x80 and zeros up to 56 bytes modulo 64, then the bit count.
    static const uint8_t kPadding[kBlockSize] = {0x80};
    const size_t used = (count_[0] >> 3) & (kBlockSize - 1);
    // Adds 1 to 64 bytes, so the 0x80 is present in each case. With 3 bytes used, 53 bring it to
    // 56; with 60 used there is no room for the count, and 60 more reach 120, which is 56 in the
    // next block.
    Update(kPadding, used < 56 ? 56 - used : 120 - used);
    // These 8 bytes complete the block, so Update transforms it and state_ is final.
    Update(bitCount, sizeof bitCount);

    for (int i = 0; i < 4; ++i)
        StoreLittleEndian(state_[i], digest_ + 4 * i);

    std::memset(state_, 0, sizeof state_);
    std::memset(count_, 0, sizeof count_);
    std::memset(buffer_, 0, sizeof buffer_);
}

const char* CMd5::GetHexDigest() {
    // Each call writes two digits and a zero byte that the next call overwrites; the last one ends
    // the string at index 32.
    for (size_t i = 0; i < kDigestSize; ++i)
        std::snprintf(hexDigest_ + 2 * i, 3, "%02x", digest_[i]);
    return hexDigest_;
}

void CMd5::Transform(const uint8_t block[kBlockSize]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = LoadLittleEndian(block + 4 * i);

    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int step = 0; step < 64; ++step) {
        // Each round reads all 16 words in an order of its own: round 1 starts with words 1, 6,
        // 11, round 2 with 5, 8, 11 and round 3 with 0, 7, 14.
        const int round = step / 16;
        uint32_t f;
        int word;
        switch (round) {
        case 0: f = (b & c) | (~b & d); word = step; break;
        case 1: f = (b & d) | (c & ~d); word = (5 * step + 1) % 16; break;
        case 2: f = b ^ c ^ d; word = (3 * step + 5) % 16; break;
        default: f = c ^ (b | ~d); word = (7 * step) % 16; break;
        }
        // Needs the old a and b, so it is worked out before the four variables move on by one
        // place.
        const uint32_t rotated = b + RotateLeft(a + f + kSine[step] + x[word], kShift[round][step % 4]);
        a = d;
        d = c;
        c = b;
        b = rotated;
    }
    // Adding to the previous state, not replacing it, chains each block to those before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    std::memset(x, 0, sizeof x);
}

void HmacMd5(const char* key, const char* message, char* out, size_t outSize) {
    uint8_t paddedKey[CMd5::kBlockSize] = {};
    const size_t keyLength = std::strlen(key);
    // A key of exactly 64 bytes is used as it is; a longer one shrinks to its 16-byte digest. The
    // zeros behind a short key are part of the padded key.
    if (keyLength > CMd5::kBlockSize) {
        CMd5 keyDigest;
        keyDigest.Update(key, keyLength);
        keyDigest.Final();
        std::memcpy(paddedKey, keyDigest.GetDigest(), CMd5::kDigestSize);
    } else {
        std::memcpy(paddedKey, key, keyLength);
    }

    uint8_t innerPad[CMd5::kBlockSize];
    uint8_t outerPad[CMd5::kBlockSize];
    for (size_t i = 0; i < CMd5::kBlockSize; ++i) {
        // A key byte 0x61 becomes 0x57 here and 0x3D in the outer pad; positions past the key hold
        // plain 0x36 and 0x5C.
        innerPad[i] = paddedKey[i] ^ 0x36;
        outerPad[i] = paddedKey[i] ^ 0x5C;
    }

    CMd5 inner;
    inner.Update(innerPad, sizeof innerPad);
    inner.Update(message, std::strlen(message));
    inner.Final();

    CMd5 outer;
    outer.Update(outerPad, sizeof outerPad);
    // Takes the 16 raw bytes; feeding the hex digits would give a different result.
    outer.Update(inner.GetDigest(), CMd5::kDigestSize);
    outer.Final();

    if (outSize > 0)
        std::snprintf(out, outSize, "%s", outer.GetHexDigest());
    std::memset(paddedKey, 0, sizeof paddedKey);
    std::memset(innerPad, 0, sizeof innerPad);
    std::memset(outerPad, 0, sizeof outerPad);
}
