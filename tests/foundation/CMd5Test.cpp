/*
 * Checks an MD5 digest that is fed in pieces, and the keyed HMAC-MD5 text made with it, against
 * known results and against each other. Md5Hex shows the order of calls a digest needs: Update as
 * often as wanted, then Final, and only then the digest as hex text or raw bytes. The HMAC tests
 * go through Hmac, which passes C strings and an output buffer of a chosen size and reads the
 * result up to its first zero byte.
 */
#include "foundation/CMd5.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <string>

namespace {

std::string Md5Hex(const std::string& data) {
    CMd5 md5;
    md5.Update(data.data(), data.size());
    md5.Final();
    return md5.GetHexDigest();
}

// The buffer starts out full of '#', so a result without its terminating zero comes back with '#'
// characters behind it and fails the comparison. Key and message travel as C strings, so neither
// may contain a zero byte.
std::string Hmac(const std::string& key, const std::string& message, size_t outSize = 512) {
    std::string out(outSize, '#');
    HmacMd5(key.c_str(), message.c_str(), out.data(), out.size());
    return out.substr(0, out.find('\0'));
}

} // namespace

TEST(CMd5, Rfc1321TestSuite) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& [data, hex] : cases)
        EXPECT_EQ(Md5Hex(data), hex) << data.substr(0, 40);
}

TEST(CMd5, PiecewiseUpdatesAcrossBlockBoundariesGiveTheSameDigest) {
    std::string data;
    // 300 bytes make four whole blocks of 64 and 44 bytes over. As 7 is odd, the first 256 bytes
    // take each byte value once, zero included.
    for (int i = 0; i < 300; ++i)
        data += char(i * 7);
    const std::string whole = Md5Hex(data);
    for (size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 200u}) {
        CMd5 md5;
        for (size_t pos = 0; pos < data.size(); pos += piece)
            md5.Update(data.data() + pos, std::min(piece, data.size() - pos));
        md5.Final();
        EXPECT_EQ(md5.GetHexDigest(), whole) << piece;
    }
    // Lengths around the padding boundary (55, 56, 64 bytes) take one or two final blocks.
    EXPECT_EQ(Md5Hex(std::string(55, 'x')), "04364420e25c512fd958a70738aa8f72");
    // MD5 padding adds at least one byte and an eight-byte length: 55 + 9 = 64 just fills a block,
    // while 56 + 9 = 65 needs another one.
    EXPECT_EQ(Md5Hex(std::string(56, 'x')), "668a72d5ba17f08e62dabcafad6db14b");
    EXPECT_EQ(Md5Hex(std::string(64, 'x')), "c1bb4f81d892b2d57947682aeb252456");
}

TEST(CMd5, DigestTextIsAlwaysThirtyTwoLowerCaseDigits) {
    for (const char* data : {"", "Ixta", "\xff\xfe", "The quick brown fox"}) {
        const std::string hex = Md5Hex(data);
        EXPECT_EQ(hex.size(), 32u);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
}

TEST(HmacMd5, Rfc2104AndRfc2202Vectors) {
    struct Case {
        std::string key, message, hex;
    };
    const Case cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
         std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hmac(c.key, c.message), c.hex) << c.message;
}

TEST(HmacMd5, KeyLongerThanABlockActsAsItsDigest) {
    const std::string longKey(80, 'K');
    CMd5 md5;
    md5.Update(longKey.data(), longKey.size());
    md5.Final();
    const std::string digestKey(reinterpret_cast<const char*>(md5.GetDigest()), CMd5::kDigestSize);
    // Hmac takes its key as a C string, so a zero byte inside the raw digest would shorten the key
    // and make the comparison below meaningless.
    ASSERT_EQ(digestKey.find('\0'), std::string::npos);
    EXPECT_EQ(Hmac(longKey, "challenge"), Hmac(digestKey, "challenge"));

    // A key of exactly one block is used as it is.
    EXPECT_EQ(Hmac(std::string(64, 'x'), "m"), "cbbcd253eac6af9a16e9a18e3028593e");
    EXPECT_EQ(Hmac(std::string(65, 'x'), "m"), "a23eddf09817f10f8e5dae387495400c");
}

TEST(HmacMd5, OutputIsCutToTheBufferSize) {
    const std::string full = Hmac("Jefe", "what do ya want for nothing?");
    // 33 bytes hold the 32 digits and the terminating zero. With 9 bytes, eight digits remain, and
    // with 1 byte only the zero.
    EXPECT_EQ(Hmac("Jefe", "what do ya want for nothing?", 33), full);
    EXPECT_EQ(Hmac("Jefe", "what do ya want for nothing?", 9), full.substr(0, 8));
    EXPECT_EQ(Hmac("Jefe", "what do ya want for nothing?", 1), "");

    char untouched = 'u';
    // With size 0 there is no room even for the terminating zero, so the byte must keep its value.
    HmacMd5("Jefe", "x", &untouched, 0);
    EXPECT_EQ(untouched, 'u');
}
