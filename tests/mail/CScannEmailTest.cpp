// The codecs and the temporary files of the mail store.
#include "mail/CScannEmail.h"
#include "MailFixture.h"

namespace {

// Decoding happens in place, so the text is taken by value and cut to the returned byte count: the
// four characters "YWJj" shrink to the three bytes "abc".
std::string Decode64(std::string text) {
    const uint32_t n = CScannEmail().DecodeBase64(text.data(), static_cast<uint32_t>(text.size()));
    return text.substr(0, n);
}

TEST(CScannEmailCodecs, Base64Decoding) {
    EXPECT_EQ(Decode64("YWJj"), "abc");
    EXPECT_EQ(Decode64("YQ=="), std::string("a\0\0", 3)); // padding counts as zero bytes
    EXPECT_EQ(Decode64("YWJjZA"), "abc");                 // an incomplete group is ignored
    EXPECT_EQ(Decode64(""), "");
    // A lone incomplete group gives a count of 0 and must leave the buffer as it was, which the
    // result of Decode64 alone could not show.
    std::string three = "YWJ";
    EXPECT_EQ(CScannEmail().DecodeBase64(three.data(), 3), 0u);
    EXPECT_EQ(three, "YWJ");
    // Covers the highest sextets: 63, 63, 59 and 61 join to the 24 bits FF FE FD.
    EXPECT_EQ(Decode64("//79"), "\xFF\xFE\xFD");
    EXPECT_EQ(Decode64("\xC3\xA4\xC3\xA4"), std::string(3, '\0')); // bytes above 0x7F read as 0
}

TEST(CScannEmailCodecs, Base64Encoding) {
    struct Case {
        std::string source;
        const char* text;
    } cases[] = {
        {"abc", "YWJj"}, {"a", "YQ=="}, {"ab", "YWI="}, {"\xFF", "/w=="}, {std::string("\0\0\0", 3), "AAAA"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    };
    for (const Case& c : cases) {
        char out[64];
        const uint32_t length = static_cast<uint32_t>(c.source.size());
        // The returned count includes the terminating NUL, hence strlen plus one. The explicit
        // length is what lets a source of three NUL bytes encode to "AAAA" instead of counting as
        // an empty string.
        EXPECT_EQ(CScannEmail().EncodeBase64(c.source.data(), out, sizeof out, &length), strlen(c.text) + 1);
        EXPECT_STREQ(out, c.text);
    }
    char small[8] = "unused";
    // Four characters and their NUL would fit into 5 bytes, yet the call wants one byte more and
    // returns 0; with 6 it succeeds and returns 5.
    EXPECT_EQ(CScannEmail().EncodeBase64("abc", small, 5), 0u);
    EXPECT_EQ(CScannEmail().EncodeBase64("abc", small, 6), 5u);
    EXPECT_STREQ(small, "YWJj");
    char untouched[4] = "xyz";
    // An empty source still returns 1, but nothing is written, not even a terminator.
    EXPECT_EQ(CScannEmail().EncodeBase64("", untouched, sizeof untouched), 1u);
    EXPECT_STREQ(untouched, "xyz");
}

// The first character holds the byte count as its code minus 32: '#' is 35, so three bytes follow.
// In "!80``" the count is 1, so the padding of the group is dropped. The "begin" and "end" lines
// and those with a count of zero must give no bytes.
TEST(CScannEmailCodecs, UuencodedLines) {
    struct Case {
        const char* line;
        std::string bytes;
    } cases[] = {
        {"#86)C", "abc"},
        {"&86)C9&5F", "abcdef"},
        {"!80``", "a"},
        {"begin 644 file.txt", ""},
        {"end", ""},
        {"`", ""},
        {" ", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string line = c.line;
        const uint32_t n = CScannEmail().DecodeUuLine(line.data(), static_cast<uint32_t>(line.size()));
        EXPECT_EQ(line.substr(0, n), c.bytes) << c.line;
    }
}

// Just upper-case hex digits form an escape, so "=3db" stays as it is. Incomplete or invalid
// escapes are kept too, and so is a soft line break: "=\r\n" is not removed by this call.
TEST(CScannEmailCodecs, QuotedPrintable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a=3Db", "a=b"}, {"a=3db", "a=3db"}, {"end=", "end="}, {"=4", "=4"},
        {"=C3=A4", "\xC3\xA4"}, {"=\r\n", "=\r\n"}, {"x=G0", "x=G0"},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        const int32_t n = CScannEmail().DecodeQuotedPrintable(text.data(), static_cast<uint32_t>(text.size()));
        EXPECT_EQ(text.substr(0, static_cast<size_t>(n)), c.out) << c.in;
    }
    EXPECT_EQ(CScannEmail::HexDigitValue('7'), 7);
    EXPECT_EQ(CScannEmail::HexDigitValue('F'), 15);
    // 255 marks a character that is no digit, and lower-case letters count as such.
    EXPECT_EQ(CScannEmail::HexDigitValue('f'), 255);
}

class TempFiles : public MailFixture {
protected:
    // Returns the bare file name, or "(failed)", so that a test can compare number and suffix in
    // one string. The file stays on disk after the handle is gone, and later calls count it.
    std::string Create(std::string suffix) {
        std::unique_ptr<CStdFile> file;
        std::string path;
        if (!CScannEmail().CreateTempFile(file, path, suffix)) return "(failed)";
        EXPECT_TRUE(file && file->IsOpen());
        return std::filesystem::path(path).filename().string();
    }
};

// Numbers run separately for each suffix and go on from the highest one present: 0007 leads to
// 0008 for .exe, 0012 to 0013 for .txt, and .doc starts at 0001.
TEST_F(TempFiles, NumbersAndSuffixes) {
    Touch(Base() + "/Temp0007.exe");
    Touch(Base() + "/Temp0012.txt");
    EXPECT_EQ(Create(".exe"), "Temp0008.exe");
    EXPECT_EQ(Create("  .exe\t"), "Temp0009.exe");
    EXPECT_EQ(Create(".txt"), "Temp0013.txt");
    EXPECT_EQ(Create(".doc"), "Temp0001.doc");
    // A suffix from an attachment's name never carries a path or a quote.
    for (const char* unsafe : {"/../../x", ".a\"b", ".exe/", "..", ".", "exe", ".abcdefghijk", ".ex e"})
        EXPECT_EQ(Create(unsafe).substr(8), ".bin") << unsafe;
    // Ten characters after the dot are still accepted; the eleven in the list above turn into
    // .bin.
    EXPECT_EQ(Create(".abcdefghij"), "Temp0001.abcdefghij");
}

TEST_F(TempFiles, AfterTheLastNumberTheLowestFreeOne) {
    // A highest number of 9998 already ends the counting up, so the search goes back to the start
    // and finds 0002, as 0001 is taken.
    Touch(Base() + "/Temp9998.txt");
    Touch(Base() + "/Temp0001.txt");
    EXPECT_EQ(Create(".txt"), "Temp0002.txt");
    std::filesystem::remove_all(Base());
    EXPECT_EQ(Create(".txt"), "(failed)");
}

} // namespace
