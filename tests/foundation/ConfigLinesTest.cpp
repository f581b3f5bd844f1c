// The store's reading of its file line by line, which ixta-ini's judgement
// of a stored file shares: what is kept, each line's number as an editor
// shows it, and which lines the store can't keep as they stand.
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

TEST(ConfigLinesTest, ALineIsKeptWholeUnlessCutOrAControlByteIsInItsName) {
    struct Case {
        std::string text;
        bool whole;
    };
    const Case cases[] = {
        {"[HTTPSERVER] ; comment", true}, {"   ", true},        {"no equals sign", true},
        {"=value", true},                 {"Key=v\x1bx", true}, {"Tab\t=a\tb", true},
        {"Gr\xFC\xDF=1", true},           {"K\x1b=v", false},   {"[A\x01]", false},
        {"words\x7f", false},             {std::string("k=v\0x", 5), false},
    };
    for (const Case& c : cases) {
        const auto lines = ReadConfigLines(c.text);
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(IsKeptWhole(lines.front()), c.whole) << c.text;
    }
    EXPECT_EQ(KeyOf("Port = 80"), "Port ");
    EXPECT_EQ(KeyOf("[A=B]"), std::nullopt);
    EXPECT_EQ(KeyOf("no key"), std::nullopt);
}
