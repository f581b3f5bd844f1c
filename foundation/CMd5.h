#pragma once
// MD5 message digest (RFC 1321) and HMAC-MD5 (RFC 2104), both handed out as
// 32 lower-case hexadecimal digits. Used for stored password digests, APOP
// and CRAM-MD5 logins.
#include <cstddef>
#include <cstdint>

class CMd5 {
public:
    static constexpr size_t kDigestSize = 16;
    static constexpr size_t kBlockSize = 64;

    CMd5();
    virtual ~CMd5() = default;

    void Update(const void* data, size_t length);
    // Pads, appends the bit count and stores the digest; the working state is
    // wiped, so afterwards only the digest accessors may be used.
    void Final();
    // The digest as 32 lower-case hex digits; valid while the object lives.
    const char* GetHexDigest();
    // The 16 digest bytes, valid after Final.
    const uint8_t* GetDigest() const { return digest_; }

private:
    void Transform(const uint8_t block[kBlockSize]);

    uint32_t state_[4];
    uint32_t count_[2]; // bit count, low word first
    uint8_t buffer_[kBlockSize];
    uint8_t digest_[kDigestSize];
    char hexDigest_[2 * kDigestSize + 1];
};

// Writes HMAC-MD5(key, message) as lower-case hex digits and a zero byte into
// out, cut to outSize - 1 digits when the buffer is smaller than 33 bytes.
// Key and message end at their zero byte.
void HmacMd5(const char* key, const char* message, char* out, size_t outSize);
