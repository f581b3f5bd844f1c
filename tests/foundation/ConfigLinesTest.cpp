// The store's reading of its file line by line, which the judgement of a
// stored file shares: what is kept, and each line's number as an editor
// shows it.
#include "foundation/ConfigLines.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<std::string, size_t>> Kept(std::string_view text) {
    std::vector<std::pair<std::string, size_t>> lines;
    for (const ConfigLine& line : ReadConfigLines(text)) lines.emplace_back(line.text, line.number);
    return lines;
}

} // namespace

TEST(ConfigLinesTest, KeepsWhatTheStoreKeepsNumberedAsAnEditorCounts) {
    using Lines = std::vector<std::pair<std::string, size_t>>;
    EXPECT_EQ(Kept("\r\n[A]\r\nk=v\r\n\r\n[B]\r\n"), (Lines{{"[A]", 2}, {"k=v", 3}, {"[B]", 5}}));
    EXPECT_EQ(Kept("[A]\nk=v\rx\r\r\ny"), (Lines{{"[A]", 1}, {"k=v", 2}, {"x", 3}, {"y", 5}}));
    EXPECT_EQ(Kept("# c\r\n;c\r\n  \r\n [A] \r\n"), (Lines{{"  ", 3}, {" [A] ", 4}}));
    EXPECT_EQ(Kept(std::string("k=v\0rest\r\n\0x\r\nz", 15)), (Lines{{"k=v", 1}, {"z", 3}}));
    EXPECT_EQ(Kept(""), Lines{});
}

TEST(ConfigLinesTest, AByteOrderMarkOpensTheTextButBelongsToNoLine) {
    using Lines = std::vector<std::pair<std::string, size_t>>;
    EXPECT_EQ(Kept("\xEF\xBB\xBF[A]\r\nk=v\r\n"), (Lines{{"[A]", 1}, {"k=v", 2}}));
    EXPECT_EQ(Kept("\xEF\xBB\xBF\r\n[A]\r\n"), (Lines{{"[A]", 2}}));
    EXPECT_EQ(Kept("\xEF\xBB\xBF"), Lines{});
    // Anywhere else it is text like any other.
    EXPECT_EQ(Kept("[A]\r\n\xEF\xBB\xBFk=v"), (Lines{{"[A]", 1}, {"\xEF\xBB\xBFk=v", 2}}));
    EXPECT_EQ(Kept("\xEF\xBB[A]"), (Lines{{"\xEF\xBB[A]", 1}}));
}

TEST(ConfigLinesTest, KeysAreTheTextBeforeTheFirstEqualsSign) {
    EXPECT_EQ(KeyOf("Port = 80"), "Port ");
    EXPECT_EQ(KeyOf("K\x1b=v"), "K\x1b");
    EXPECT_EQ(KeyOf("[A=B]"), std::nullopt);
    EXPECT_EQ(KeyOf("no key"), std::nullopt);
}
