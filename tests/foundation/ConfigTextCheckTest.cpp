// Whether a deciphered settings file is the text the store saved: a byte
// changed after the save, or another key, is named; every line the store
// keeps and saves, control bytes and all, reads whole.
#include "foundation/ConfigTextCheck.h"

#include "foundation/CCrypt.h"
#include "foundation/StringHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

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

TEST(ConfigTextCheckTest, NoiseBeforeAnySectionIsTheWrongKeyUnlessTheTextBeginsAsASave) {
    const std::string wrong[] = {
        "\x8F\x12[SERVERADAPTER]\n",
        "\x93\xA1\x07\x1B\xC4\r\x11\x80", // no section at all
    };
    for (const std::string& text : wrong) {
        const ConfigTextCheck check = CheckConfigText(text, true);
        EXPECT_EQ(check.verdict, Verdict::WrongKey) << text;
        EXPECT_NE(check.Describe("Ixta.ini").find("IXTA_CRYPT_KEY is not the key"), std::string::npos);
    }
    // An older save whose first section line is noise still begins as the
    // right key gives it: damaged from that line, nothing before it read.
    struct Case {
        std::string text;
        size_t line;
    };
    const Case damaged[] = {
        {Replaced(kSaved, "[SERVERADAPTER]", "[SERVER\x03\x99\n"), 2},
        {std::string("\r\n[\0\x41]\r\n", 8), 2},
        {"\xEF\xBB\xBF[SERV\x9A\x01\r\x8C", 1},
    };
    for (const Case& c : damaged) {
        const ConfigTextCheck check = CheckConfigText(c.text, true);
        EXPECT_EQ(check.verdict, Verdict::Damaged) << c.text;
        EXPECT_EQ(check.damagedLine, c.line) << c.text;
        EXPECT_EQ(check.readableLength, c.line == 1 ? 0u : 2u) << c.text;
    }
}

// A copy cut short, also right after a line end, is shorter than its first
// line says: every cut length is named with the line where it ends, and what
// reads before it is the saved text's whole lines.
// Each cut is read from a buffer of exactly its size, where a read past its
// end (a cut shorter than the length line's start) is a fault the sanitizers
// see, and from one whose bytes behind the cut are a length line's digits and
// end, which such a read would take.
TEST(ConfigTextCheckTest, EveryCutOfASaveIsCutShortInTheLineWhereItEnds) {
    const std::string lengthStart = ConfigLengthLine(0).substr(0, ConfigLengthLine(0).find('0'));
    for (size_t length = 0; length < 2 * kMarked.size(); ++length) {
        const bool exact = length < kMarked.size();
        const size_t kept = exact ? length : length - kMarked.size();
        std::string behind = exact ? "" : std::string(lengthStart.size() + 1 - std::min(kept, lengthStart.size()), '7');
        behind += " bytes follow\r\n";
        const std::unique_ptr<char[]> held(new char[kept + (exact ? 0 : behind.size())]);
        std::copy_n(kMarked.data(), kept, held.get());
        if (!exact) std::copy_n(behind.data(), behind.size(), held.get() + kept);
        const std::string_view cut(held.get(), kept);
        const ConfigTextCheck check = CheckConfigText(cut, true);
        ASSERT_EQ(check.verdict, Verdict::CutShort) << length;
        const std::string readable(cut.substr(0, check.readableLength));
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

// The cipher makes everything after a changed byte noise, the start of a
// save as well: bytes changed, deleted or inserted there are still told
// from another key, in a save of today and in an older one.
TEST(ConfigTextCheckTest, DamageNearTheStartIsDamageAndAnotherKeyIsTheKey) {
    unsetenv("IXTA_CRYPT_KEY");
    struct Damage {
        const char* name;
        std::string (*apply)(std::string stored, size_t at);
        size_t span; // bytes changed from `at` on
    };
    const Damage damages[] = {
        {"one bit", [](std::string s, size_t at) { return s[at] = static_cast<char>(s[at] ^ 0x01), s; }, 1},
        {"a byte", [](std::string s, size_t at) { return s[at] = static_cast<char>(s[at] ^ 0xFF), s; }, 1},
        {"three bytes", [](std::string s, size_t at) {
             for (size_t i = at; i < at + 3; ++i) s[i] = static_cast<char>(s[i] ^ 0x20);
             return s;
         }, 3},
        {"deleted", [](std::string s, size_t at) { return s.erase(at, 1); }, 1},
        {"inserted", [](std::string s, size_t at) { return s.insert(at, 1, 'x'); }, 1},
    };
    // Each save with the length of the start it is known to begin with:
    // several bytes are mended within it, one anywhere.
    const std::pair<std::string, size_t> saves[] = {{kMarked, std::string_view("; Ixta.ini: ").size()},
                                                    {kSaved, std::string_view("\r\n[").size()}};
    for (const auto& [saved, knownStart] : saves) {
        std::string stored = saved;
        CCrypt().Encrypt(stored.data(), stored.size());
        const size_t firstSection = saved.find("[PORTNUMBERS]");
        for (const Damage& damage : damages) {
            for (size_t at = 0; at < firstSection; ++at) {
                if (damage.span > 1 && at + damage.span > knownStart) continue;
                std::string text = damage.apply(stored, at);
                const ConfigTextCheck check = DecipherConfigText(text);
                // A byte deleted leaves the text shorter than its length line says.
                ASSERT_TRUE(check.verdict == Verdict::Damaged || check.verdict == Verdict::CutShort)
                    << damage.name << " " << at << " " << saved.size();
                EXPECT_LE(check.damagedLine, LineOf(saved, at)) << damage.name << " " << at;
                EXPECT_EQ(saved.substr(0, check.readableLength), text.substr(0, check.readableLength));
            }
        }
        std::string whole = stored;
        EXPECT_TRUE(DecipherConfigText(whole).Whole());
        EXPECT_EQ(whole, saved);

        std::string underAnotherKey = saved;
        CCrypt(*CCrypt::ParseKey("0102030405060708090A")).Encrypt(underAnotherKey.data(), underAnotherKey.size());
        const ConfigTextCheck other = DecipherConfigText(underAnotherKey);
        EXPECT_EQ(other.verdict, Verdict::WrongKey);
        EXPECT_NE(other.Describe("Ixta.ini").find("IXTA_CRYPT_KEY is not the key"), std::string::npos);
    }
}

// A file without the marker is the user's text, unless it is a save whose
// marker was changed: then it is damaged from line 1 and nothing of it is
// read, whatever is left of the marker. Saved under another key it shows no
// key: it is no text, and named as such.
TEST(ConfigTextCheckTest, ASaveWithAChangedMarkerIsDamagedFromLineOne) {
    unsetenv("IXTA_CRYPT_KEY");
    std::string cipher = kMarked;
    CCrypt().Encrypt(cipher.data(), cipher.size());
    std::string otherCipher = kMarked;
    CCrypt(*CCrypt::ParseKey("0102030405060708090A")).Encrypt(otherCipher.data(), otherCipher.size());
    std::string olderCipher = kSaved;
    CCrypt().Encrypt(olderCipher.data(), olderCipher.size());

    std::vector<std::pair<std::string, Verdict>> damaged;
    for (const std::string& body : {cipher, otherCipher, olderCipher}) {
        const Verdict verdict = body == otherCipher ? Verdict::Foreign : Verdict::Damaged;
        const std::string file = std::string(kCipherMarker) + body;
        for (size_t at = 0; at < kCipherMarker.size(); ++at)
            for (const int flip : {0x01, 0x80, 0xFF}) {
                std::string one = file;
                one[at] = static_cast<char>(one[at] ^ flip);
                damaged.emplace_back(one, verdict);
            }
        // Every byte of the marker, as text ("~~~~", "AAAA"), and one deleted or inserted.
        damaged.emplace_back("~~~~" + body, verdict);
        damaged.emplace_back("AAAA" + body, verdict);
        damaged.emplace_back(file.substr(1), verdict);
        damaged.emplace_back("\xFE\xFE" + file.substr(3), verdict);
        damaged.emplace_back("x" + file, verdict);
        damaged.emplace_back("\xFE\xFEx\xFE\xFE" + body, verdict);
    }
    for (auto [bytes, verdict] : damaged) {
        const std::string before = bytes;
        const std::optional<ConfigTextCheck> check = DecipherConfigFile(bytes);
        ASSERT_TRUE(check.has_value()) << StrVisible(before);
        EXPECT_EQ(check->verdict, verdict) << StrVisible(before);
        EXPECT_EQ(check->damagedLine, 1u);
        EXPECT_EQ(check->readableLength, 0u);
        EXPECT_EQ(bytes, "");
    }

    // A whole save, and a part of the marker alone, which is what a cut leaves.
    std::string whole = std::string(kCipherMarker) + cipher;
    EXPECT_TRUE(DecipherConfigFile(whole).value().Whole());
    EXPECT_EQ(whole, kMarked);
    std::string cut = "\xFE\xFE";
    EXPECT_EQ(DecipherConfigFile(cut).value().verdict, Verdict::CutShort);

    // The user's own texts, however odd, stay plain and are left as they are.
    std::string controlLines;
    for (int b = 1; b < 0x20; ++b)
        if (b != '\t' && b != '\n' && b != '\r')
            controlLines += std::string(1, static_cast<char>(b)) + "\r\nKey" + static_cast<char>(b) + "=1\r\n";
    const std::string plain[] = {
        kSaved,
        kMarked,
        "[A]\nk=v",
        std::string("[A]\nk=v\0x\r\r# c\r\n", 16),
        "\xEF\xBB\xBF\xEF\xBB\xBF# the office's server\r\n" + kSaved,
        "; Einstellungen f\xFCr den Server \xC4\xD6\xDC\xE4\xF6\xFC\xDF \xA7 \xB0\r\n" + kSaved,
        "; \xD0\x9D\xD0\xB0\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xB9\xD0\xBA\xD0\xB8 \xD1\x81\xD0\xB5\xD1\x80"
        "\xD0\xB2\xD0\xB5\xD1\x80\xD0\xB0 \xE2\x80\x94 \xE2\x82\xAC\r\n" + kSaved,
        "\x01\r\n" + controlLines + kSaved,
        "; " + std::string(60, '\xCD') + "\r\n; Ixta\r\n; " + std::string(60, '\xCD') + "\r\n" + kSaved,
        "\x1A",
        // A banner of the DOS line-drawing characters, then a form feed's line.
        "; \xC9" + std::string(20, '\xCD') + "\xBB\r\n; \xBA Server \xBA\r\n; \xC8" + std::string(20, '\xCD') +
            "\xBC\r\n\x0C\r\n" + kSaved,
        // Comments coloured for a terminal's cat.
        "; \x1B[44m" + std::string(30, '\xB1') + "\x1B[0m\r\n; \x1B[1;31m\xC4NDERN\x1B[0m \xFC" "ber die Seiten\r\n" +
            "; \x1B[44m" + std::string(30, '\xB2') + "\x1B[0m\r\n" + kSaved,
        // Latin-1 whose first letter is the marker's byte.
        "\xFE" "ttir=1\r\n" + kSaved,
        "\xFE\r\n" + kSaved,
    };
    for (const std::string& text : plain) {
        std::string bytes = text;
        EXPECT_FALSE(DecipherConfigFile(bytes).has_value()) << StrVisible(text);
        EXPECT_EQ(bytes, text);
    }
}

// A file that is neither text nor a save (another program's binary file put
// in its place) is named with its first byte that is no text and where it
// stands, and nothing of it is read.
TEST(ConfigTextCheckTest, AFileThatIsNoTextNorASaveIsNamedWithItsFirstForeignByte) {
    const struct {
        std::string bytes;
        size_t offset;
        unsigned char byte;
        size_t line;
    } cases[] = {
        {std::string("\x7F" "ELF\x02\x01\x01", 7) + std::string(120, '\0'), 0, 0x7F, 1},
        {"; a comment\r\n[A]\r\n" + std::string(40, '\x01'), 18, 0x01, 3},
        {"AB\x80" + std::string(60, '\x85'), 2, 0x80, 1},
    };
    for (const auto& c : cases) {
        std::string bytes = c.bytes;
        const std::optional<ConfigTextCheck> check = DecipherConfigFile(bytes);
        ASSERT_TRUE(check.has_value()) << StrVisible(c.bytes);
        EXPECT_EQ(check->verdict, Verdict::Foreign);
        EXPECT_EQ(check->foreignOffset, c.offset);
        EXPECT_EQ(check->foreignByte, c.byte);
        EXPECT_EQ(check->damagedLine, c.line);
        EXPECT_EQ(bytes, "");
        EXPECT_EQ(check->Describe("/srv/Ixta.ini").find("/srv/Ixta.ini is not a settings file of this program"), 0u);
    }
}

// A plain file is never taken for a save by chance, nor another key for a
// damaged file: either deciphers to noise, in which a line that reads as a
// section turns up once in a few hundred files. Every file of one setting
// whose value is a port number, as users and tests write them, stays plain,
// and each saved under another key, as today's store saves and as an older
// one did, is named as the wrong key.
TEST(ConfigTextCheckTest, NoPlainFileNorAnotherKeyIsTakenForADamagedSave) {
    unsetenv("IXTA_CRYPT_KEY");
    const auto otherKey = *CCrypt::ParseKey("0102030405060708090A");
    std::vector<std::string> takenForSaves;
    std::vector<std::string> otherKeyNotNamed;
    for (int port = 1; port <= 65535; ++port) {
        const std::string text = "[PORTNUMBERS]\r\nDnsPort=" + std::to_string(port) + "\r\n";
        std::string bytes = text;
        if (DecipherConfigFile(bytes).has_value()) takenForSaves.push_back(text);
        for (const std::string& saved : {ConfigLengthLine(text.size() + 2) + "\r\n" + text, "\r\n" + text}) {
            std::string cipher = saved;
            CCrypt(otherKey).Encrypt(cipher.data(), cipher.size());
            if (DecipherConfigText(cipher).verdict != Verdict::WrongKey) otherKeyNotNamed.push_back(saved);
        }
    }
    EXPECT_EQ(takenForSaves.size(), 0u) << StrVisible(takenForSaves.empty() ? "" : takenForSaves.front());
    EXPECT_EQ(otherKeyNotNamed.size(), 0u) << StrVisible(otherKeyNotNamed.empty() ? "" : otherKeyNotNamed.front());
}
