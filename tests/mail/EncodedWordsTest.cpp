// MIME encoded words in header text, decoded to UTF-8, and the charsets
// behind them.
#include "mail/Charsets.h"
#include "mail/EncodedWords.h"

#include <gtest/gtest.h>

namespace {

TEST(EncodedWords, DecodeTable) {
    struct Case {
        const char* raw;
        const char* decoded;
    } cases[] = {
        // Q and B, every known charset, any letter case of names and letters.
        {"=?utf-8?q?Gr=C3=BC=C3=9Fe?=", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"=?UTF-8?B?R3LDvMOfZQ==?=", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"=?iso-8859-1?Q?J=F6rg?=", "J\xC3\xB6rg"},
        {"=?ISO-8859-15?q?=A4?=", "\xE2\x82\xAC"},
        {"=?iso-8859-1?q?=A4?=", "\xC2\xA4"},
        {"=?windows-1252?Q?=80_=93?=", "\xE2\x82\xAC \xE2\x80\x9C"},
        {"=?us-ascii?q?plain_text?=", "plain text"},
        {"=?utf-8*de?q?sprache?=", "sprache"},
        {"=?utf-8?q?lower=c3=a4hex?=", "lower\xC3\xA4hex"},
        // Blanks between words vanish; other text around them stays.
        {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
        {"=?utf-8?q?a?=\r\n\t=?iso-8859-1?q?=E4?=", "a\xC3\xA4"},
        {"Re: =?utf-8?q?a?= und =?utf-8?q?b?= !", "Re: a und b !"},
        // A character split across two words comes out whole.
        {"=?utf-8?B?w7w=?= =?utf-8?B?w58=?=", "\xC3\xBC\xC3\x9F"},
        {"=?utf-8?q?=C3?= =?utf-8?q?=BC?=", "\xC3\xBC"},
        // What is not a word stays as written.
        {"=?x-bogus?q?a?=", "=?x-bogus?q?a?="},
        {"=?utf-8?x?a?=", "=?utf-8?x?a?="},
        {"=?utf-8?q?no end", "=?utf-8?q?no end"},
        {"=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
        {"=?utf-8?q?=ZZ=4?=", "=ZZ=4"},
        {"=?", "=?"},
        {"a =?utf-8?q?" "?= b", "a  b"},
        // Raw bytes outside words: UTF-8 kept, anything else read as ISO-8859-1.
        {"J\xC3\xB6rg", "J\xC3\xB6rg"},
        {"J\xF6rg", "J\xC3\xB6rg"},
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(EncodedWords::Decode(c.raw), c.decoded) << c.raw;
}

TEST(Charsets, KnownSetsAndFolding) {
    for (const char* name : {"UTF-8", "utf8", "US-ASCII", "iso-8859-1", "Latin1", "ISO-8859-15", "windows-1252"})
        EXPECT_TRUE(Charsets::IsKnown(name)) << name;
    for (const char* name : {"", "X-BOGUS", "UTF-16", "ISO-8859-2", "utf-8 "}) EXPECT_FALSE(Charsets::IsKnown(name)) << name;
    std::string out = "kept";
    EXPECT_FALSE(Charsets::ToUtf8("x", "KOI8-R", out));
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(Charsets::FoldCase("ABC \xC3\x84\xC3\x96\xC3\x9C \xC3\x9F \xC5\xBD \xCE\xA3 \xD0\x81 \xC3\x97"),
              "abc \xC3\xA4\xC3\xB6\xC3\xBC ss \xC5\xBE \xCF\x83 \xD1\x91 \xC3\x97");
}

} // namespace
