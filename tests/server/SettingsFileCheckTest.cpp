// What the start says of the settings file it reads: each fact once.
#include "server/SettingsFileCheck.h"
#include "ServerFixture.h"

#include "foundation/CCrypt.h"

namespace {

class SettingsFileCheckTest : public ServerFixture {
protected:
    void TearDown() override {
        CConfig().SetReport(nullptr);
        ServerFixture::TearDown();
    }
    // An enciphered save of an older version: no length line before its lines.
    void WriteOlderSave(std::string text) {
        CCrypt().Encrypt(text.data(), text.size());
        dir.Write("Ixta.ini", "\xFE\xFE\xFE\xFE" + text);
    }
    size_t Count(const std::string& text) const {
        const std::string log = ServerLog();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }
};

} // namespace

TEST_F(SettingsFileCheckTest, AnOlderSaveIsNotedOnceAtTheStart) {
    WriteOlderSave("[SERVERADAPTER]\r\nNumberThreads=3\r\n\r\n[SERVERADAPTER]\r\nServerIp=127.0.0.1\r\n");
    ReportSettingsFileChanges();
    EXPECT_EQ(CheckSettingsFile(dir.Path(), true), "");
    // The daemon's store reads the file for the first time, as at a start.
    CConfig config("Ixta.ini");
    EXPECT_EQ(config.GetLong("SERVERADAPTER", "NumberThreads"), 3);
    g_LogFile.FlushAndStop();
    EXPECT_EQ(Count("\xE4lteren Version"), 1u) << ServerLog();
    EXPECT_EQ(Count("zweimal"), 1u) << ServerLog();
}

// A running daemon whose file is replaced by an older save says so once.
TEST_F(SettingsFileCheckTest, AnOlderSavePutInPlaceLaterIsNotedOnce) {
    ReportSettingsFileChanges();
    EXPECT_EQ(CheckSettingsFile(dir.Path(), true), "");
    CConfig config;
    EXPECT_EQ(config.GetLong("SERVERADAPTER", "NumberThreads"), 2);
    WriteOlderSave("[SERVERADAPTER]\r\nNumberThreads=5\r\n");
    EXPECT_TRUE(WaitFor([&] { return config.GetLong("SERVERADAPTER", "NumberThreads") == 5; }));
    EXPECT_EQ(config.GetLong("SERVERADAPTER", "NumberThreads"), 5);
    g_LogFile.FlushAndStop();
    EXPECT_EQ(Count("\xE4lteren Version"), 1u) << ServerLog();
}

// A save whose start was changed reads as damaged from line 1, never as the
// wrong key nor as a plain file of noise: the start names it, and a running
// daemon keeps what it read whole and says so once.
TEST_F(SettingsFileCheckTest, AChangedStartIsDamageOfLineOne) {
    ReportSettingsFileChanges();
    EXPECT_EQ(CheckSettingsFile(dir.Path(), true), "");
    CConfig config;
    ASSERT_EQ(config.GetLong("SERVERADAPTER", "NumberThreads"), 2);
    ASSERT_TRUE(config.SetValue("SERVERADAPTER", "NumberThreads", "3") && config.SaveFile());
    const std::string saved = dir.Read("Ixta.ini");

    std::string olderSave = "\r\n[SERVERADAPTER]\r\nNumberThreads=4\r\n";
    CCrypt().Encrypt(olderSave.data(), olderSave.size());
    std::string markerChanged = saved;
    markerChanged[1] = 'x';
    for (const std::string& damaged : {markerChanged, "\xFE\xFE\xFE\xFE" + olderSave.erase(5, 1)}) {
        dir.Write("Ixta.ini", damaged);
        const std::string refused = CheckSettingsFile(dir.Path(), true);
        EXPECT_NE(refused.find("is damaged from line "), std::string::npos) << refused;
        EXPECT_EQ(refused.find("IXTA_CRYPT_KEY is not the key"), std::string::npos) << refused;
        EXPECT_EQ(config.GetLong("SERVERADAPTER", "NumberThreads"), 3);
    }
    g_LogFile.FlushAndStop();
    EXPECT_EQ(Count("ab Zeile 1 besch\xE4" "digt: sie wurde nach dem Speichern ver\xE4ndert, nichts ab dieser Zeile "
                    "wird gelesen. Der Server arbeitet"), 1u) << ServerLog();
}

// A folder without the file (a first start) starts with the defaults: the
// start names that, and the store does not tell it again as a file gone from
// under a running daemon. It tells when the file comes.
TEST_F(SettingsFileCheckTest, AFileMissingAtTheStartIsNamedOnlyByTheStart) {
    const std::string path = dir.File("Missing.ini");
    CConfig config(path.c_str());
    ReportSettingsFileChanges();
    EXPECT_EQ(CheckSettingsFile(dir.Path(), true), "");
    EXPECT_EQ(config.GetLong("SERVERADAPTER", "NumberThreads"), 0);
    EXPECT_TRUE(config.Refusal());
    dir.Write("Missing.ini", "[SERVERADAPTER]\r\nNumberThreads=3\r\n");
    EXPECT_EQ(config.GetLong("SERVERADAPTER", "NumberThreads"), 3);
    g_LogFile.FlushAndStop();
    EXPECT_EQ(Count("fehlt"), 0u) << ServerLog();
    EXPECT_EQ(Count("wieder ganz lesen"), 1u) << ServerLog();
}
