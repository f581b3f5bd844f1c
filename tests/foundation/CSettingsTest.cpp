/*
 * Checks how CSettings reads, changes and saves an INI file, and that it stays apart from CConfig.
 * The fixture names a file in a temporary directory once, and the CSettings objects made later
 * without a path work on that same file. Tests write raw bytes, read values through the object,
 * save, and compare the whole file byte for byte. The modification time matters as well, since a
 * changed one makes the settings load again.
 */
#include "foundation/CConfig.h"
#include "foundation/CSettings.h"
#include "support/FileTime.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>

namespace {

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("IXTA_LOCK_DIR", locks_.Path().c_str(), 1);
        // The temporary object is gone at once, but the path it was given stays in force for the
        // default-constructed CSettings in the tests.
        CSettings{path_.c_str()};
    }
    // The lock directory is deleted with the fixture, so the variable must not go on naming it.
    void TearDown() override { unsetenv("IXTA_LOCK_DIR"); }

    // Sets a fixed modification time, so that a test can later pick one that is sure to differ. A
    // failed assertion here ends only this helper, not the calling test.
    void WriteFile(const std::string& bytes, int64_t mtime = 1'000'000'000) {
        dir_.Write("Settings.ini", bytes);
        ASSERT_TRUE(SetModificationTime(path_, mtime));
    }

    TempDir dir_;
    TempDir locks_;
    // Must be declared after dir_, which its initializer uses.
    std::string path_ = dir_.File("Settings.ini");
};

// Written by the daemon, but made by hand first, in an editor that may
// save a byte-order mark.
TEST_F(SettingsFileTest, AByteOrderMarkIsNoPartOfTheFirstLine) {
    WriteFile("\xEF\xBB\xBF[IMAPFLAGS]\r\nMyFlag=4096\r\n");
    CSettings settings;
    EXPECT_EQ(settings.GetInt("IMAPFLAGS", "MyFlag"), 4096);
    ASSERT_TRUE(settings.SetUnsigned("IMAPFLAGS", "Other", 8192));
    ASSERT_TRUE(settings.SaveFile());
    // Saving leaves out the mark and puts an empty line before each section, even the first.
    EXPECT_EQ(dir_.Read("Settings.ini"), "\r\n[IMAPFLAGS]\r\nMyFlag=4096\r\nOther=8192\r\n");
}

TEST_F(SettingsFileTest, KeywordValuesRoundTripAsPlainText) {
    WriteFile("[IMAPFLAGS]\r\nMyFlag=4096\r\n");
    CSettings settings;
    EXPECT_EQ(settings.GetInt("IMAPFLAGS", "myflag"), 4096);
    // This is 2 to the power 62, which still fits the signed 64-bit result of GetInt.
    ASSERT_TRUE(settings.SetUnsigned("IMAPFLAGS", "Big", 4611686018427387904ull));
    ASSERT_TRUE(settings.SetUnsigned("NEW", "Flag", 2048));
    ASSERT_TRUE(settings.SaveFile());

    EXPECT_EQ(dir_.Read("Settings.ini"),
              "\r\n[IMAPFLAGS]\r\nMyFlag=4096\r\nBig=4611686018427387904\r\n\r\n[NEW]\r\nFlag=2048\r\n");
    ASSERT_TRUE(SetModificationTime(path_, 1'000'000'001)); // forces a reload from disk
    EXPECT_EQ(settings.GetInt("IMAPFLAGS", "BIG"), 4611686018427387904);
    std::string keys;
    // A null key asks for the names of the section's keys, joined by commas in the spelling they
    // were stored with.
    ASSERT_TRUE(settings.GetValue("IMAPFLAGS", nullptr, keys));
    EXPECT_EQ(keys, "MyFlag,Big");
}

TEST_F(SettingsFileTest, MarkerBytesAreOrdinaryText) {
    // The literal is split because F is a hex digit and would otherwise be read as part of the
    // last escape.
    WriteFile("\xFE\xFE\xFE\xFE" "First=1\r\n[IMAPFLAGS]\r\nMyFlag=4096\r\n");
    CSettings settings;
    EXPECT_EQ(settings.GetInt("IMAPFLAGS", "MyFlag"), 4096);
    ASSERT_TRUE(settings.SaveFile());
    EXPECT_EQ(dir_.Read("Settings.ini"), "\xFE\xFE\xFE\xFE" "First=1\r\n\r\n[IMAPFLAGS]\r\nMyFlag=4096\r\n");
}

TEST_F(SettingsFileTest, MissingFileRefusesWritesAndStaysMissing) {
    CSettings settings;
    EXPECT_EQ(settings.GetInt("IMAPFLAGS", "MyFlag"), 0);
    EXPECT_FALSE(settings.SetUnsigned("IMAPFLAGS", "MyFlag", 2048));
    EXPECT_FALSE(settings.SaveFile());
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SettingsFileTest, OwnCacheFileNameAndMutex) {
    TempDir configDir;
    std::string configPath = configDir.Write("Ixta.ini", "[IMAPFLAGS]\r\nMyFlag=1\r\n");
    CConfig config(configPath.c_str());
    WriteFile("[IMAPFLAGS]\r\nMyFlag=2\r\n");

    CSettings settings;
    EXPECT_EQ(settings.GetFileName(), path_);
    EXPECT_EQ(config.GetFileName(), configPath);
    EXPECT_EQ(settings.GetInt("IMAPFLAGS", "MyFlag"), 2);
    EXPECT_EQ(config.GetInt("IMAPFLAGS", "MyFlag"), 1);

    ASSERT_TRUE(settings.SetUnsigned("IMAPFLAGS", "MyFlag", 3));
    EXPECT_EQ(config.GetInt("IMAPFLAGS", "MyFlag"), 1);
    // Earlier reads may have left lock files behind. With both removed, the one found after
    // SaveFile shows which lock saving takes.
    std::filesystem::remove(locks_.File("Ixta-IxtaSettings.lock"));
    std::filesystem::remove(locks_.File("Ixta-IxtaIni.lock"));
    ASSERT_TRUE(settings.SaveFile());
    EXPECT_TRUE(std::filesystem::exists(locks_.File("Ixta-IxtaSettings.lock")));
    EXPECT_FALSE(std::filesystem::exists(locks_.File("Ixta-IxtaIni.lock")));
}

} // namespace
