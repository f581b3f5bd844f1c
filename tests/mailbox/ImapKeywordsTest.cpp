// The keyword registry in "Settings.ini".
#include "foundation/CSettings.h"
#include "mailbox/ImapKeywords.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks how IMAP keywords are given flag bits and kept in the settings file. Use writes the file
// and loads it, after which the static ImapKeywords functions work on what was loaded, so each
// test must call Use before it asks for a bit. Calling it again replaces the registry, and Saved
// reads the file back to see what was stored.
class KeywordsTest : public ::testing::Test {
protected:
    void Use(const std::string& content) {
        dir.Write("Settings.ini", content);
        CSettings settings(dir.File("Settings.ini").c_str());
        settings.LoadFile();
    }
    std::string Saved() { return dir.Read("Settings.ini"); }
    TempDir dir;
};

TEST_F(KeywordsTest, BitsDoubleFromTheLargestRegisteredOne) {
    Use("[IMAPFLAGS]\r\n");
    // Numbering starts at 2048 and names match in any case. A plain lookup of an unknown name
    // gives 0 and registers nothing.
    EXPECT_EQ(ImapKeywords::KeywordFlagBit("Project"), 2048u);
    EXPECT_EQ(ImapKeywords::KeywordFlagBit("Other"), 4096u);
    EXPECT_EQ(ImapKeywords::KeywordFlagBit("PROJECT"), 2048u);
    EXPECT_EQ(ImapKeywords::FindKeywordBit("unknown"), 0u);
    EXPECT_NE(Saved().find("Project=2048"), std::string::npos);
    // Bit 1 belongs to no registered keyword and is left out of the names.
    EXPECT_EQ(ImapKeywords::KeywordNames(2048 | 4096 | 1), (std::vector<std::string>{"Project", "Other"}));

    Use("[IMAPFLAGS]\r\nx=8192\r\n");
    // Free bits below the largest one are not filled: 2048 and 4096 stay unused here.
    EXPECT_EQ(ImapKeywords::KeywordFlagBit("next"), 16384u);
}

// A keyword the registry can't keep is refused as a whole STORE's: an OK
// would set a keyword that never shows in FLAGS. An APPEND keeps the rest.
TEST_F(KeywordsTest, AFullRegistryAndUnstorableNamesAreRefused) {
    // This is 2^62, which leaves one doubling. The next value, 2^63, is the top bit of 64.
    Use("[IMAPFLAGS]\r\nlast=4611686018427387904\r\n");
    EXPECT_TRUE(ImapKeywords::HasRoom());
    Use("[IMAPFLAGS]\r\nlast=9223372036854775808\r\n");
    EXPECT_FALSE(ImapKeywords::HasRoom());
    EXPECT_EQ(ImapKeywords::Registered(), std::vector<std::string>{"last"});
    EXPECT_EQ(ImapKeywords::KeywordFlagBit("last"), 9223372036854775808u);
    // 512 is the answer for a keyword that can't be registered, so callers must not take it for a
    // keyword's own bit.
    EXPECT_EQ(ImapKeywords::KeywordFlagBit("more"), 512u);
    EXPECT_EQ(ImapKeywords::KeywordFlagBits({"last", "more"}), std::nullopt);
    EXPECT_EQ(ImapKeywords::KeptKeywordBits({"more", "last", "#tag"}), 9223372036854775808u);
    EXPECT_EQ(Saved().find("more"), std::string::npos);
    Use("[IMAPFLAGS]\r\n");
    // A key starting ';' or '#' would be read back as a comment line.
    for (const char* name : {"a=b", "a,b", "[x]", "ctl\x01", "\xC3\xA4", "#tag", ";tag"}) {
        EXPECT_EQ(ImapKeywords::KeywordFlagBit(name), 512u) << name;
        EXPECT_EQ(ImapKeywords::KeywordFlagBits({"fine", name}), std::nullopt) << name;
        EXPECT_EQ(ImapKeywords::FindKeywordBit(name), 0u) << name;
    }
    // The refused names used up no bits, and ';' or '#' is accepted after the first character.
    EXPECT_EQ(ImapKeywords::KeywordFlagBits({"fine", "a#b;"}), 2048u | 4096u);
    EXPECT_EQ(ImapKeywords::KeywordNames(2048 | 4096), (std::vector<std::string>{"fine", "a#b;"}));
}

TEST_F(KeywordsTest, ThreadsRegisteringAtOnceNeverShareABit) {
    Use("[IMAPFLAGS]\r\n");
    // Sized before the threads start, so each one writes its own element and nothing moves.
    std::vector<uint64_t> bits(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < bits.size(); ++i)
        threads.emplace_back([&bits, i] { bits[i] = ImapKeywords::KeywordFlagBit("k" + std::to_string(i)); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<uint64_t>(bits.begin(), bits.end()).size(), bits.size());
    EXPECT_EQ(*std::min_element(bits.begin(), bits.end()), 2048u);
    // Sixteen different powers of two from 2^11 to 2^26 leave no gap, so no bit was skipped
    // either.
    EXPECT_EQ(*std::max_element(bits.begin(), bits.end()), 2048u << 15);
}

} // namespace
