#include "foundation/CCrypt.h"
#include "platform/DebugOutput.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

namespace {

const CCrypt::Key kZeroKey{};

std::string Enciphered(std::string text, const CCrypt::Key& key = kZeroKey) {
    CCrypt(key).Encrypt(text.data(), text.size());
    return text;
}

std::string Deciphered(std::string text, const CCrypt::Key& key = kZeroKey) {
    CCrypt(key).Decrypt(text.data(), text.size());
    return text;
}

// Worked by hand for the key of ten zero bytes and the plain text "AB"; all
// values hex, 16-bit arithmetic; t = sum + index,
// c = t*4E35 + w*015A, sum = c + carry, carry = w*015A, words[i] = w*4E35 + 1,
// result = words[i] ^ sum.
//
// Byte 41 (key all 00, sum = carry = 0):
//   i=0: w=0000 t=0000 c=0000 sum=0000 carry=0000 words0=0001 result=0001
//   i=1: w=0001^0000=0001 t=0001 c=4E35+015A=4F8F sum=4F8F carry=015A words1=4E36 result=01B9
//   i=2: w=4E36 t=4F91 c=5C01 sum=5D5B carry=B4FC words2=A52F result=F874
//   i=3: w=A52F t=5D5E c=39FC sum=EEF8 carry=4186 words3=84BC result=6A44
//   i=4: w=84BC t=EEFC c=A844 sum=E9CA carry=6618 words4=C2ED result=2B27
//   k = 0001^01B9^F874^6A44^2B27 = B8AF; cipher = 41^B8^AF = 56; every key byte ^= 41.
// Byte 42 (key all 41, so each key word is 4141; sum=E9CA carry=6618 carried on):
//   i=0: w=4141 t=E9CA c=24AC sum=8AC4 carry=31DA words0=5076 result=DAB2
//   i=1: w=5076^4141=1137 t=8AC5 c=051F sum=36F9 carry=4456 words1=5264 result=649D
//   i=2: w=5264^4141=1325 t=36FB c=BBF9 sum=004F carry=E002 words2=3CAA result=3CE5
//   i=3: w=3CAA^4141=7DEB t=0052 c=3C98 sum=1C9A carry=2F9E words3=ABA8 result=B732
//   i=4: w=ABA8^4141=EAE9 t=1C9E c=8FA0 sum=BF3E carry=7EEA words4=A03E result=1F00
//   k = DAB2^649D^3CE5^B732^1F00 = 2AF8; cipher = 42^2A^F8 = 90.
TEST(CCryptTest, MatchesHandWorkedVector) {
    EXPECT_EQ(Enciphered("AB"), "\x56\x90");
    EXPECT_EQ(Deciphered("\x56\x90"), "AB");
}

TEST(CCryptTest, RoundTripKeepsEveryByteAndLength) {
    const std::string samples[] = {
        std::string("a"),
        std::string("[PORTNUMBERS]\r\nHttp=80\r\n"),
        std::string("\0\r\n\xFE\xFE\xFE\xFE\xFF\x00", 10),
        std::string(70000, '\xFE'),
    };
    for (const auto& plain : samples) {
        for (const auto& key : {kZeroKey, CCrypt::BuiltInKey()}) {
            std::string cipher = Enciphered(plain, key);
            EXPECT_EQ(cipher.size(), plain.size());
            EXPECT_NE(cipher, plain);
            EXPECT_EQ(Deciphered(cipher, key), plain);
        }
    }
}

TEST(CCryptTest, EmptyBufferAndRepeatedCallsCarryNoState) {
    CCrypt crypt(CCrypt::BuiltInKey());
    char untouched = 'x';
    crypt.Encrypt(&untouched, 0);
    EXPECT_EQ(untouched, 'x');

    std::string first = "same input", second = "same input";
    crypt.Encrypt(first.data(), first.size());
    crypt.Encrypt(second.data(), second.size());
    EXPECT_EQ(first, second);
    crypt.Decrypt(first.data(), first.size());
    EXPECT_EQ(first, "same input");
}

TEST(CCryptTest, OnePlainByteChangesEveryLaterCipherByte) {
    std::string a = Enciphered("configuration text");
    std::string b = Enciphered("configuratiXn text");
    size_t changed = std::string("configurati").size();
    EXPECT_EQ(a.substr(0, changed), b.substr(0, changed));
    for (size_t i = changed; i < a.size(); ++i) EXPECT_NE(a[i], b[i]) << "byte " << i;
}

TEST(CCryptTest, ParseKeyAcceptsExactlyTwentyHexDigits) {
    EXPECT_EQ(CCrypt::ParseKey("00112233445566778899"),
              (CCrypt::Key{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}));
    EXPECT_EQ(CCrypt::ParseKey("aAbBcCdDeEfF00000000"),
              (CCrypt::Key{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0, 0, 0, 0}));
    for (const char* bad : {"", "0011223344556677889", "001122334455667788990", "0011223344556677889g",
                            " 0011223344556677889"})
        EXPECT_FALSE(CCrypt::ParseKey(bad)) << '"' << bad << '"';
}

class ConfiguredKeyTest : public ::testing::Test {
protected:
    void TearDown() override {
        unsetenv("IXTA_CRYPT_KEY");
        platform::SetDebugSink({});
    }
};

TEST_F(ConfiguredKeyTest, EnvironmentReplacesBuiltInKey) {
    unsetenv("IXTA_CRYPT_KEY");
    EXPECT_EQ(CCrypt::ConfiguredKey(), CCrypt::BuiltInKey());
    setenv("IXTA_CRYPT_KEY", "", 1);
    EXPECT_EQ(CCrypt::ConfiguredKey(), CCrypt::BuiltInKey());
    setenv("IXTA_CRYPT_KEY", "0102030405060708090A", 1);
    EXPECT_EQ(CCrypt::ConfiguredKey(), (CCrypt::Key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    std::string text = "Http=80";
    CCrypt().Encrypt(text.data(), text.size());
    EXPECT_EQ(text, Enciphered("Http=80", CCrypt::Key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(ConfiguredKeyTest, InvalidKeyFallsBackWithoutShowingIt) {
    std::string debug;
    platform::SetDebugSink([&](std::string_view line) { debug += line; });
    setenv("IXTA_CRYPT_KEY", "secretsecretsecretXY", 1);
    EXPECT_EQ(CCrypt::ConfiguredKey(), CCrypt::BuiltInKey());
    EXPECT_NE(debug.find("IXTA_CRYPT_KEY"), std::string::npos);
    EXPECT_EQ(debug.find("secret"), std::string::npos);
}

} // namespace
