// Whether a deciphered settings file is the text the store saved: a byte
// changed after the save, or another key, is named; every line the store
// keeps and saves, control bytes and all, reads whole.
#include "foundation/ConfigTextCheck.h"

#include "foundation/CCrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

using Verdict = ConfigTextCheck::Verdict;

const std::string kSaved = "\r\n[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\n"
                           "\r\n[PORTNUMBERS]\r\nHttpPort=8080\r\nFtpPort=2121\r\n"
                           "\r\n[SNTPSERVER]\r\nReferenzServer=pool.ntp.org\r\n";

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
    return text.replace(text.find(what), what.size(), with);
}

// What the store saves now: the length line first.
const std::string kMarked = ConfigLengthLine(kSaved.size()) + kSaved;

// The line that holds `offset`, as an editor counts in a text of CR LF ends.
size_t LineOf(const std::string& text, size_t offset) {
    size_t line = 1;
    for (size_t at = text.find("\r\n"); at != std::string::npos && at + 2 <= offset; at = text.find("\r\n", at + 2))
        ++line;
    return line;
}

} // namespace

TEST(ConfigTextCheckTest, TheStoresOwnSaveReadsWholeWhateverItsLinesHold) {
    const std::string whole[] = {
        kSaved,
        "Orphan=1\r\n",                                          // no section: nothing to find, but the store's own
        "\r\n[A]\r\n\x1A\r\n\x0C\r\nK\x1B=v\x7F\r\n\r\n[B\x01]\r\nx\x1Fy\r\n", // control bytes kept as lines are
        "\xEF\xBB\xBF[A]\r\nk=v\r\n",                              // a mark an older save kept before the first line
        "[A]\r\nk=v\r\n",                                          // a first section without its empty line
        "\xEF\xBB\xBF# c\r\n\r\n[A]\r\nk=v\r\n", // an older save of two marks and a comment: it kept the second mark
        kMarked,
        ConfigLengthLine(12) + "\r\n[A]\r\nk=v\r\n",
    };
    for (const std::string& text : whole) EXPECT_TRUE(CheckConfigText(text, true).Whole()) << text;
    // What an older version saved reads, with a note that a cut could not be told.
    EXPECT_TRUE(CheckConfigText(kSaved, true).unmarked);
    EXPECT_NE(CheckConfigText(kSaved, true).Note("Ixta.ini").find("older version"), std::string::npos);
    EXPECT_FALSE(CheckConfigText(kMarked, true).unmarked);
    EXPECT_EQ(CheckConfigText(kMarked, true).Note("Ixta.ini"), "");
    // A plain file is the user's own text.
    EXPECT_TRUE(CheckConfigText(std::string("[A]\nk=v\0x\r\r# c\r\n", 16), false).Whole());
}

TEST(ConfigTextCheckTest, NoiseAfterTheFirstSectionIsDamageFromItsLine) {
    struct Case {
        std::string text;
        size_t line;
    };
    const Case cases[] = {
        {Replaced(kSaved, "FtpPort=2121\r\n", "Ftp\x91\x03\xE7\n\x88=z\r"), 7},
        {Replaced(kSaved, "FtpPort=2121\r\n", std::string("Ftp\0Port\r\n", 10)), 7},
        {Replaced(kSaved, "\r\n[SNTPSERVER]", "\n\r[SNTPSERVER]"), 8},   // a line end not as saved
        {Replaced(kSaved, "\r\n[SNTPSERVER]", "\r\n# [SNTPSERVER]"), 8}, // a line the reader drops
        {kSaved + "\x1A", 11},                                             // a byte after the end
        {Replaced(kSaved, "pool.ntp.org\r\n", "pool.ntp.org\r"), 10},
    };
    for (const Case& c : cases) {
        const ConfigTextCheck check = CheckConfigText(c.text, true);
        EXPECT_EQ(check.verdict, Verdict::Damaged) << c.text;
        EXPECT_EQ(check.damagedLine, c.line) << c.text;
        // What reads before the damage is the saved text up to that line.
        const std::string readable = c.text.substr(0, check.readableLength);
        EXPECT_EQ(kSaved.substr(0, readable.size()), readable);
        EXPECT_TRUE(readable.empty() || readable.ends_with("\r\n")) << readable;
        EXPECT_NE(check.Describe("/srv/Ixta.ini").find("/srv/Ixta.ini is damaged from line " + std::to_string(c.line)),
                  std::string::npos);
    }
}

TEST(ConfigTextCheckTest, NoiseBeforeAnySectionIsTheWrongKey) {
    const std::string wrong[] = {
        "\x8F\x12[SERVERADAPTER]\n",
        Replaced(kSaved, "[SERVERADAPTER]", "[SERVER\x03\x99\n"),
        std::string("\r\n[\0\x41]\r\n", 8),
        "\x93\xA1\x07\x1B\xC4\r\x11\x80", // no section at all
    };
    for (const std::string& text : wrong) {
        const ConfigTextCheck check = CheckConfigText(text, true);
        EXPECT_EQ(check.verdict, Verdict::WrongKey) << text;
        EXPECT_NE(check.Describe("Ixta.ini").find("IXTA_CRYPT_KEY is not the key"), std::string::npos);
    }
}

// A copy cut short, also right after a line end, is shorter than its first
// line says: every cut length is named with the line where it ends, and what
// reads before it is the saved text's whole lines.
TEST(ConfigTextCheckTest, EveryCutOfASaveIsCutShortInTheLineWhereItEnds) {
    for (size_t length = 0; length < kMarked.size(); ++length) {
        const std::string cut = kMarked.substr(0, length);
        const ConfigTextCheck check = CheckConfigText(cut, true);
        ASSERT_EQ(check.verdict, Verdict::CutShort) << length;
        const std::string readable = cut.substr(0, check.readableLength);
        EXPECT_TRUE(readable.empty() || readable.ends_with("\r\n")) << length;
        EXPECT_EQ(check.damagedLine, LineOf(readable, readable.size())) << length;
        EXPECT_NE(check.Describe("/srv/Ixta.ini").find("/srv/Ixta.ini is cut short in line " +
                                                          std::to_string(check.damagedLine)),
                  std::string::npos);
    }
}

// An editor's save adds a line end: the message names the last line, which
// `dump` prints, not one after it.
TEST(ConfigTextCheckTest, BytesBeyondTheSavedLengthAreDamageAfterTheLastLine) {
    for (const std::string& tail : {std::string("\n"), std::string("\r\n"), std::string("x=1\r\n"), kSaved}) {
        const ConfigTextCheck check = CheckConfigText(kMarked + tail, true);
        EXPECT_EQ(check.verdict, Verdict::Appended) << tail;
        EXPECT_EQ(check.damagedLine, LineOf(kMarked, kMarked.size()) - 1) << tail;
        EXPECT_EQ(check.readableLength, kMarked.size());
    }
    // A length line that does not read is damage of the first line.
    for (const std::string& head : {std::string("; Ixta.ini: x bytes follow\r\n"), std::string("; Ixta.ini: 12 bytes\r\n")}) {
        const ConfigTextCheck check = CheckConfigText(head + kSaved, true);
        EXPECT_EQ(check.verdict, Verdict::Damaged) << head;
        EXPECT_EQ(check.damagedLine, 1u);
    }
}

// The cipher makes everything after a changed byte noise, the length line's
// start as well: a byte changed there is still told from another key.
TEST(ConfigTextCheckTest, AChangedByteNearTheStartIsDamageAndAnotherKeyIsTheKey) {
    unsetenv("IXTA_CRYPT_KEY");
    std::string stored = kMarked;
    CCrypt().Encrypt(stored.data(), stored.size());
    const size_t firstSection = kMarked.find("[PORTNUMBERS]");
    for (size_t at = 0; at < firstSection; ++at) {
        for (const int flip : {0x01, 0x20, 0xFF}) {
            std::string text = stored;
            text[at] = static_cast<char>(text[at] ^ flip);
            const ConfigTextCheck check = DecipherConfigText(text);
            ASSERT_EQ(check.verdict, Verdict::Damaged) << at << " " << flip;
            EXPECT_EQ(check.damagedLine, LineOf(kMarked, at)) << at << " " << flip;
        }
    }
    std::string whole = stored;
    EXPECT_TRUE(DecipherConfigText(whole).Whole());
    EXPECT_EQ(whole, kMarked);

    std::string underAnotherKey = kMarked;
    CCrypt(*CCrypt::ParseKey("0102030405060708090A")).Encrypt(underAnotherKey.data(), underAnotherKey.size());
    const ConfigTextCheck other = DecipherConfigText(underAnotherKey);
    EXPECT_EQ(other.verdict, Verdict::WrongKey);
    EXPECT_NE(other.Describe("Ixta.ini").find("IXTA_CRYPT_KEY is not the key"), std::string::npos);
}
