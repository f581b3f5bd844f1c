#pragma once
// The byte stream cipher of the enciphered configuration file (PC1, 80-bit key).
// Every plain byte feeds back into the key, so a buffer is always processed from
// its first byte with a fresh state; nothing carries over from one call to the
// next and the state is wiped when a call ends.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

class CCrypt {
public:
    static constexpr size_t kKeyLength = 10;
    using Key = std::array<uint8_t, kKeyLength>;

    // Uses ConfiguredKey().
    CCrypt();
    explicit CCrypt(const Key& key);
    virtual ~CCrypt();
    CCrypt(const CCrypt&) = delete;
    CCrypt& operator=(const CCrypt&) = delete;

    // Both work in place and keep the length.
    void Encrypt(void* buffer, size_t length);
    void Decrypt(void* buffer, size_t length);
    // Decrypt, but the bytes from `at` on are taken to be `taken`, whatever
    // they decipher to. Bytes changed in the stored file turn the rest into
    // noise only through what they feed back into the key: given their plain
    // value, everything after them deciphers as saved again.
    void DecryptTaking(void* buffer, size_t length, size_t at, std::string_view taken);

    // The key every build knows, so that files stay readable everywhere.
    static Key BuiltInKey();
    // 20 hex digits, nothing else; nothing when the text isn't such a key.
    static std::optional<Key> ParseKey(std::string_view hex);
    // $IXTA_CRYPT_KEY when it holds a valid key, else the built-in one.
    static Key ConfiguredKey();

private:
    void LoadKey();
    void Reset();
    uint16_t NextKeystreamWord();
    uint16_t MixStep();
    void FeedBack(uint8_t plain);

    Key source_{};
    uint8_t key_[kKeyLength + 1]{};
    uint16_t words_[5]{};
    uint16_t sum_ = 0;
    uint16_t carry_ = 0;
    uint16_t index_ = 0;
};
