// Directory searches that ignore letter case as the store's callers expect.
#include "platform/FolderReader.h"
#include "platform/FolderSearch.h"
#include "support/TempDir.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

TEST(FolderSearch, PatternsIgnoreLetterCase) {
    // A star may stand for no characters, so "Temp.exe" fits "Temp*.exe", while a question mark
    // needs exactly one, so "User" fails "User?". "a.mai.mai" passes only if the star can run past
    // the first ".mai" to the last. An empty pattern fits no "x", though "*" fits an empty name.
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"In_00001.mai", "In_*.mai", true},   {"IN_00001.MAI", "in_*.mai", true}, {"In_00001.inp", "In_*.mai", false},
        {"Temp0007.exe", "Temp*.exe", true},  {"Temp.exe", "Temp*.exe", true},    {"User12", "User*", true},
        {"Users", "User?", true},             {"User", "User?", false},           {"a.mai.mai", "*.mai", true},
        {"", "*", true},                      {"x", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::MatchesNoCase(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

TEST(FolderSearch, EntriesWithSizesAndTimes) {
    TempDir dir;
    dir.Write("In_00001.mai", "12345");
    dir.Write("in_00002.MAI", "");
    dir.Write("Out_00001.mai", "x");
    std::filesystem::create_directory(dir.File("In_00003.mai"));
    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(platform::SearchFolder(dir.Path(), "In_*.mai", entries));
    // The order of a search is not relied on. This comparison goes by character code, and "I" (73)
    // sorts before "i" (105), so the folder "In_00003.mai" lands at 1 and "in_00002.MAI" at 2.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "In_00001.mai");
    EXPECT_EQ(entries[0].size, 5u);
    EXPECT_GT(entries[0].created, 0);
    EXPECT_TRUE(entries[1].isFolder);
    EXPECT_EQ(entries[2].name, "in_00002.MAI");
    // A search that fails must leave the caller's entries as they were.
    EXPECT_FALSE(platform::SearchFolder(dir.File("missing"), "*", entries));
    EXPECT_EQ(entries.size(), 3u);
}

// A folder read a part at a time gives the entries one search gives.
TEST(FolderSearch, AFolderReadInPartsGivesTheWholeSearch) {
    TempDir dir;
    // File n holds n bytes, so the sizes compared below tell the entries apart; "In_0.mai" is
    // empty.
    for (int n = 0; n < 25; ++n) dir.Write("In_" + std::to_string(n) + ".mai", std::string(n, 'x'));
    dir.Write("Out_1.mai", "x");
    std::vector<platform::FolderEntry> whole, parts;
    ASSERT_TRUE(platform::SearchFolder(dir.Path(), "in_*.MAI", whole));
    platform::FolderReader reader(dir.Path(), "in_*.MAI");
    ASSERT_TRUE(reader.IsOpen());
    size_t calls = 0;
    for (bool ended = false; !ended; ++calls) {
        const size_t before = parts.size();
        ended = reader.Next(4, parts);
        EXPECT_LE(parts.size() - before, 4u);
    }
    // Six calls of at most 4 entries give 24, so 25 entries need a seventh.
    EXPECT_GE(calls, 7u);
    // A reader that has ended keeps saying so, and adds nothing: the count checked below is still
    // 25.
    EXPECT_TRUE(reader.Next(4, parts));
    auto byName = [](auto& a, auto& b) { return a.name < b.name; };
    std::sort(whole.begin(), whole.end(), byName);
    std::sort(parts.begin(), parts.end(), byName);
    ASSERT_EQ(parts.size(), 25u);
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].name, whole[i].name);
        EXPECT_EQ(parts[i].size, whole[i].size);
    }
    EXPECT_FALSE(platform::FolderReader(dir.File("missing"), "*").IsOpen());
}

} // namespace
