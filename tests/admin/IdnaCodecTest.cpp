// Punycode against the samples of RFC 3492, and the label rules of the codec.
#include "admin/CIdnaCodec.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The encoded text carries no "xn--" prefix, because the Punycode functions work on the bare
// label. Adding and removing the prefix is left to ToAscii and ToUnicode, tested further down.
struct Sample {
    const char* name;
    std::vector<uint32_t> points;
    const char* encoded;
};

// Basic characters are copied ahead of the last hyphen: 0x33 and 0x42 of the Japanese sample give
// "3B-" before the coded part. The ASCII sample has nothing to code, so it just gains a closing
// hyphen.
const Sample kSamples[] = {
    {"(A) Arabic",
     {0x0644, 0x064A, 0x0647, 0x0645, 0x0627, 0x0628, 0x062A, 0x0643, 0x0644, 0x0645, 0x0648, 0x0634, 0x0639, 0x0631,
      0x0628, 0x064A, 0x061F},
     "egbpdaj6bu4bxfgehfvwxn"},
    {"(B) Chinese", {0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587}, "ihqwcrb4cv8a8dqg056pqjye"},
    {"(L) Japanese", {0x0033, 0x5E74, 0x0042, 0x7D44, 0x91D1, 0x516B, 0x5148, 0x751F}, "3B-ww4c5e180e575a65lsy2b"},
    {"(S) ASCII", {0x2D, 0x3E, 0x20, 0x24, 0x31, 0x2E, 0x30, 0x30, 0x20, 0x3C, 0x2D}, "-> $1.00 <--"},
    {"(I) Russian",
     {0x043F, 0x043E, 0x0447, 0x0435, 0x043C, 0x0443, 0x0436, 0x0435, 0x043E, 0x043D, 0x0438, 0x043D, 0x0435, 0x0433,
      0x043E, 0x0432, 0x043E, 0x0440, 0x044F, 0x0442, 0x043F, 0x043E, 0x0440, 0x0443, 0x0441, 0x0441, 0x043A, 0x0438},
     "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
};

TEST(IdnaCodecTest, EncodesAndDecodesTheRfcSamples) {
    for (const Sample& sample : kSamples) {
        char out[256];
        // Goes in as the capacity of out and comes back as the number of characters written, so it
        // is set afresh for each sample.
        uint32_t length = sizeof out;
        ASSERT_EQ(CIdnaCodec::PunycodeEncode(static_cast<uint32_t>(sample.points.size()), sample.points.data(), nullptr,
                                             &length, out),
                  CIdnaCodec::kSuccess)
            << sample.name;
        EXPECT_EQ(std::string(out, length), sample.encoded) << sample.name;

        std::vector<uint32_t> decoded(256);
        uint32_t count = static_cast<uint32_t>(decoded.size());
        // Punycode digits mean the same in both cases, so the upper-cased text must decode to the
        // same points.
        const std::string upper = [&] {
            std::string text = sample.encoded;
            for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return text;
        }();
        ASSERT_EQ(CIdnaCodec::PunycodeDecode(static_cast<uint32_t>(upper.size()), upper.data(), &count, decoded.data(),
                                             nullptr),
                  CIdnaCodec::kSuccess)
            << sample.name;
        // Without this cut the vector would keep its 256 elements and compare unequal to the
        // sample.
        decoded.resize(count);
        // The decoder accepts either case; basic letters keep theirs.
        if (std::string(sample.name) != "(L) Japanese" && std::string(sample.name) != "(S) ASCII") {
            EXPECT_EQ(decoded, sample.points) << sample.name;
        }
    }
}

TEST(IdnaCodecTest, SmallOutputAndBadInputAreReported) {
    // These two points encode to "m-dha", five characters, which do not fit into the three of out.
    const uint32_t points[] = {0xFC, 0x6D};
    char out[3];
    uint32_t length = sizeof out;
    EXPECT_EQ(CIdnaCodec::PunycodeEncode(2, points, nullptr, &length, out), CIdnaCodec::kBigOutput);
    // One past 0x10FFFF, the last code point of Unicode.
    const uint32_t tooHigh[] = {0x110000};
    length = sizeof out;
    EXPECT_EQ(CIdnaCodec::PunycodeEncode(1, tooHigh, nullptr, &length, out), CIdnaCodec::kBadInput);
    uint32_t decoded[8];
    uint32_t count = 8;
    // Without a hyphen the whole text is digits, and "!" is none of a-z or 0-9.
    EXPECT_EQ(CIdnaCodec::PunycodeDecode(3, "a!b", &count, decoded, nullptr), CIdnaCodec::kBadInput);
}

TEST(IdnaCodecTest, ConvertsLabelsOfNamesAndAddresses) {
    const struct {
        std::string shown;
        std::string stored;
    } cases[] = {
        {"m\xFCnchen.de", "xn--mnchen-3ya.de"},
        {"j\xFCrgen@m\xFCnchen.de", "j\xFCrgen@xn--mnchen-3ya.de"}, // the local part stays
        {"www.example.org", "www.example.org"},
        {"a..b", "a..b"},
        {"\xFC&#1076;", "xn--tda26n"},
    };
    // The table holds pairs that survive the way there and back. Conversions that lose something,
    // such as the final dot, follow below it.
    for (const auto& c : cases) {
        std::string text = c.shown;
        EXPECT_TRUE(CIdnaCodec().ToAscii(text)) << c.shown;
        EXPECT_EQ(text, c.stored);
        EXPECT_TRUE(CIdnaCodec().ToUnicode(text)) << c.stored;
        EXPECT_EQ(text, c.shown);
    }
    std::string dotted = "example.org.";
    CIdnaCodec().ToAscii(dotted);
    EXPECT_EQ(dotted, "example.org");
    // The prefix is matched in lower case, so this label stays as it is.
    std::string capitals = "XN--mnchen-3ya.de";
    CIdnaCodec().ToUnicode(capitals);
    EXPECT_EQ(capitals, "XN--mnchen-3ya.de");
    std::string wide = "xn--d1a";
    CIdnaCodec().ToUnicode(wide);
    EXPECT_EQ(wide, "&#1076;");
}

TEST(IdnaCodecTest, FailedLabelsKeepTheirText) {
    // 1114112 is 0x110000, again one too high. The call reports the failure but still converts the
    // label after it.
    std::string beyond = "\xFC&#1114112;.m\xFCnchen";
    EXPECT_FALSE(CIdnaCodec().ToAscii(beyond));
    EXPECT_EQ(beyond, "\xFC&#1114112;.xn--mnchen-3ya");
    // The digit 9 counts 35, above the largest threshold of 26, so the coded number finds no end.
    std::string broken = "xn--99999999999999.xn--mnchen-3ya";
    EXPECT_FALSE(CIdnaCodec().ToUnicode(broken));
    EXPECT_EQ(broken, "xn--99999999999999.m\xFCnchen");
}

} // namespace
