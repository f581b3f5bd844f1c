/*
 * XORs a buffer with a keystream that depends on the key and on the plain bytes before each
 * position. Encrypt and DecryptTaking copy source_ into the working key, then for each byte draw a
 * keystream word, fold it to eight bits and feed the plain byte back. Both directions must take
 * these steps in the same order, or their keys drift apart.
 */
#include "foundation/CCrypt.h"

#include "platform/DebugOutput.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint16_t kMultiplier = 0x4E35;
constexpr uint16_t kCarryFactor = 0x015A;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint16_t KeyWord(const uint8_t* key, int j) {
    return static_cast<uint16_t>(key[2 * j] << 8 | key[2 * j + 1]);
}

uint8_t Fold(uint16_t k) { return static_cast<uint8_t>((k >> 8) ^ (k & 0xFF)); }

} // namespace

CCrypt::CCrypt() : source_(ConfiguredKey()) {}

CCrypt::CCrypt(const Key& key) : source_(key) {}

CCrypt::~CCrypt() {
    Reset();
    // Reset leaves source_ alone because the next call loads its key from there, so it is wiped
    // only here.
    explicit_bzero(source_.data(), source_.size());
}

CCrypt::Key CCrypt::BuiltInKey() {
    // Changing these bytes makes every enciphered file written so far unreadable.
    return {0x49, 0x78, 0x74, 0x61, 0xC3, 0x5E, 0x92, 0x1D, 0x6B, 0xF0};
}

std::optional<CCrypt::Key> CCrypt::ParseKey(std::string_view hex) {
    if (hex.size() != 2 * kKeyLength) return std::nullopt;
    Key key{};
    for (size_t i = 0; i < kKeyLength; ++i) {
        int high = HexDigit(hex[2 * i]);
        int low = HexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return key;
}

CCrypt::Key CCrypt::ConfiguredKey() {
    const char* text = std::getenv("IXTA_CRYPT_KEY");
    if (!text || !*text) return BuiltInKey();
    if (auto key = ParseKey(text)) return *key;
    // The value itself is secret and never goes into any output.
    platform::OutputDebugString("IXTA_CRYPT_KEY ist kein Schl\xFCssel aus 20 Hexziffern, "
                                "der eingebaute Schl\xFCssel wird benutzt.\r\n");
    return BuiltInKey();
}

void CCrypt::LoadKey() {
    std::memcpy(key_, source_.data(), kKeyLength);
    key_[kKeyLength] = 0;
    sum_ = carry_ = index_ = 0;
}

void CCrypt::Reset() {
    explicit_bzero(key_, sizeof key_);
    explicit_bzero(words_, sizeof words_);
    sum_ = carry_ = index_ = 0;
}

uint16_t CCrypt::MixStep() {
    uint16_t w = words_[index_];
    uint16_t t = static_cast<uint16_t>(sum_ + index_);
    // Computed as int without overflow: 65535 * (20021 + 346) is about 1.33e9. The cast keeps the
    // low 16 bits.
    uint16_t c = static_cast<uint16_t>(t * kMultiplier + w * kCarryFactor);
    sum_ = static_cast<uint16_t>(c + carry_);
    carry_ = static_cast<uint16_t>(w * kCarryFactor);
    words_[index_] = static_cast<uint16_t>(w * kMultiplier + 1);
    uint16_t result = words_[index_] ^ sum_;
    ++index_;
    return result;
}

uint16_t CCrypt::NextKeystreamWord() {
    words_[0] = KeyWord(key_, 0);
    uint16_t k = MixStep();
    for (int j = 1; j < 5; ++j) {
        // Builds on the previous word as MixStep has just changed it, so the words can't be filled
        // in ahead of the loop.
        words_[j] = words_[j - 1] ^ KeyWord(key_, j);
        k ^= MixStep();
    }
    // Only the index starts over for the next byte; sum_ and carry_ run on through the buffer.
    index_ = 0;
    return k;
}

void CCrypt::FeedBack(uint8_t plain) {
    for (size_t i = 0; i < kKeyLength; ++i) key_[i] ^= plain;
}

void CCrypt::Encrypt(void* buffer, size_t length) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    LoadKey();
    for (size_t i = 0; i < length; ++i) {
        // Kept aside because the buffer is overwritten in place and FeedBack needs the plain
        // value.
        uint8_t plain = bytes[i];
        uint16_t k = NextKeystreamWord();
        FeedBack(plain);
        bytes[i] = plain ^ Fold(k);
    }
    Reset();
}

void CCrypt::Decrypt(void* buffer, size_t length) { DecryptTaking(buffer, length, length, {}); }

void CCrypt::DecryptTaking(void* buffer, size_t length, size_t at, std::string_view taken) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    LoadKey();
    for (size_t i = 0; i < length; ++i) {
        uint8_t plain = bytes[i] ^ Fold(NextKeystreamWord());
        // With `at` 4 and `taken` "ab", bytes 4 and 5 are replaced before the feedback. An empty
        // `taken` replaces none, which is how Decrypt uses this loop.
        if (i >= at && i - at < taken.size()) plain = static_cast<uint8_t>(taken[i - at]);
        FeedBack(plain);
        bytes[i] = plain;
    }
    Reset();
}
