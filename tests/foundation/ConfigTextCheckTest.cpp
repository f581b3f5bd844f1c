// Whether a deciphered settings file is the text the store saved: a byte
// changed after the save, or another key, is named; every line the store
// keeps and saves, control bytes and all, reads whole.
#include "foundation/ConfigTextCheck.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Verdict = ConfigTextCheck::Verdict;

const std::string kSaved = "\r\n[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\n"
                           "\r\n[PORTNUMBERS]\r\nHttpPort=8080\r\nFtpPort=2121\r\n"
                           "\r\n[SNTPSERVER]\r\nReferenzServer=pool.ntp.org\r\n";

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
    return text.replace(text.find(what), what.size(), with);
}

} // namespace

TEST(ConfigTextCheckTest, TheStoresOwnSaveReadsWholeWhateverItsLinesHold) {
    const std::string whole[] = {
        kSaved,
        "",
        "Orphan=1\r\n",                                          // no section: nothing to find, but the store's own
        "\r\n[A]\r\n\x1A\r\n\x0C\r\nK\x1B=v\x7F\r\n\r\n[B\x01]\r\nx\x1Fy\r\n", // control bytes kept as lines are
        "\xEF\xBB\xBF[A]\r\nk=v\r\n",                              // a mark an older save kept before the first line
        "[A]\r\nk=v\r\n",                                          // a first section without its empty line
    };
    for (const std::string& text : whole) EXPECT_TRUE(CheckConfigText(text, true).Whole()) << text;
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
