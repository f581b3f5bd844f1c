#include "platform/FileSystemNames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// What the pages and `ixta-ini set` store (Latin-1) and what an editor
// stores (UTF-8) name the same file.
TEST(FileSystemNames, LatinOneAndUtf8NameTheSameFile) {
    const struct {
        const char* stored;
        const char* name;
    } cases[] = {
        {"www\xFC", "www\xC3\xBC"},                                // Latin-1, as the pages post it
        {"www\xC3\xBC", "www\xC3\xBC"},                            // UTF-8, as an editor saves it
        {"/srv/\xE6\x97\xA5\xE6\x9C\xAC", "/srv/\xE6\x97\xA5\xE6\x9C\xAC"}, // beyond Latin-1: only UTF-8 holds it
        {"M\xE4il/j\xC3\xBCrgen", "M\xC3\xA4il/j\xC3\xBCrgen"},    // both in one value: each by itself
        {"\xC3", "\xC3\x83"},                                      // a cut sequence is Latin-1
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                          // so is an overlong one
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},              // and a surrogate
        {"plain/ascii", "plain/ascii"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::FileSystemText(c.stored), c.name) << c.stored;
}

class SettingPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/settingpathXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    void Make(const std::string& name) { std::filesystem::create_directory(folder_ + "/" + name); }
    std::string In(const std::string& name) const { return folder_ + "/" + name; }

    std::string folder_;
};

TEST_F(SettingPathTest, ANativePathInTheFileSystemsCharacters) {
    EXPECT_EQ(platform::SettingPath("\"C:\\Ixta\\www\xFC\""), "C:/Ixta/www\xC3\xBC");
    Make("www\xC3\xBC");
    EXPECT_EQ(platform::SettingPath(In("www\xFC")), In("www\xC3\xBC"));
    EXPECT_EQ(platform::SettingPath(In("www\xC3\xBC")), In("www\xC3\xBC"));
    // Neither there yet: the UTF-8 name is the one to make.
    EXPECT_EQ(platform::SettingPath(In("n\xE9u")), In("n\xC3\xA9u"));
    // A relative path from a folder given; the folder's own name as it is.
    EXPECT_EQ(platform::SettingPath("www\xFC", folder_), In("www\xC3\xBC"));
    EXPECT_EQ(platform::SettingPath("/srv/www\xFC", folder_), "/srv/www\xC3\xBC");
}

// A folder an earlier version made under the Latin-1 bytes keeps serving
// until one under the UTF-8 name is there.
TEST_F(SettingPathTest, AFolderMadeUnderTheStoredBytesIsStillTaken) {
    Make("M\xE4il");
    EXPECT_EQ(platform::SettingPath(In("M\xE4il")), In("M\xE4il"));
    EXPECT_EQ(platform::SettingPath("M\xE4il", folder_), In("M\xE4il"));
    Make("M\xC3\xA4il");
    EXPECT_EQ(platform::SettingPath(In("M\xE4il")), In("M\xC3\xA4il"));
    EXPECT_EQ(platform::SettingPath("M\xE4il", folder_), In("M\xC3\xA4il"));
}

} // namespace
