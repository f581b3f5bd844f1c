#include "foundation/CConfig.h"
#include "foundation/CCrypt.h"
#include "foundation/ConfigEdit.h"
#include "foundation/ConfigFollower.h"
#include "foundation/ConfigSection.h"
#include "foundation/ConfigTextCheck.h"
#include "foundation/IxtaIniPolicy.h"
#include "foundation/StepActivity.h"
#include "support/Eventually.h"
#include "support/FileTime.h"
#include "support/LockWaiters.h"
#include "platform/NamedMutex.h"
#include "platform/WatchedStatusCache.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string kMarker = "\xFE\xFE\xFE\xFE";

std::string EncipheredFile(std::string plain) {
    CCrypt(CCrypt::BuiltInKey()).Encrypt(plain.data(), plain.size());
    return kMarker + plain;
}

std::string Plain(std::string file) {
    if (file.compare(0, 4, kMarker) != 0) return file;
    file.erase(0, 4);
    CCrypt(CCrypt::BuiltInKey()).Decrypt(file.data(), file.size());
    return file;
}

// Each test gets its own folder, lock folder and "Ixta.ini" in it.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("IXTA_CRYPT_KEY");
        setenv("IXTA_LOCK_DIR", locks_.Path().c_str(), 1);
        CConfig{path_.c_str()};
    }
    void TearDown() override { unsetenv("IXTA_LOCK_DIR"); }

    // Writes the file as another program would, with a time of its own.
    void WriteFile(const std::string& bytes, int64_t mtime = 1'000'000'000) {
        dir_.Write("Ixta.ini", bytes);
        ASSERT_TRUE(SetModificationTime(path_, mtime));
    }
    // The lines of the file as saved: deciphered, after the length line that
    // every enciphered save begins with, which it checks.
    std::string SavedPlainText() { return SavedLines(dir_.Read("Ixta.ini")); }
    static std::string SavedLines(const std::string& file) {
        const std::string text = Plain(file);
        if (text == file) return text;
        const size_t end = text.find("\r\n") + 2;
        EXPECT_EQ(text.substr(0, end), ConfigLengthLine(text.size() - end));
        return text.substr(end);
    }
    std::string Value(const char* section, const char* key) {
        std::string out = "<unchanged>";
        return CConfig().GetValue(section, key, out) ? out : "<false:" + out + ">";
    }

    TempDir dir_;
    TempDir locks_;
    std::string path_ = dir_.File("Ixta.ini");
};

// ---- reading ------------------------------------------------------------------

const char* const kLayout =
    "Orphan=1\r\n"
    "[MAILUSER]\r\n"
    "Port = 80\r\n"
    "Name=first\r\n"
    "Name=second\r\n"
    "Empty=\r\n"
    "# Hidden=1\r\n"
    ";Hidden2=1\r\n"
    " # Shown=2\r\n"
    "[MAILUSERGROUP]\r\n"
    "Group=g\r\n"
    " [T]\r\n"
    "Lead=1\r\n"
    "[S] \r\n"
    "Trail=1\r\n"
    "[mailuser]\r\n"
    "Second=2\r\n";

TEST_F(ConfigFileTest, LookupsFollowTheLineRulesExactly) {
    WriteFile(kLayout);
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"MAILUSER", "Port ", " 80"},            // blanks belong to key and value
        {"MAILUSER", "Port", "<false:<unchanged>>"},
        {"mailuser", "NAME", "first"},           // case-insensitive, the first key wins
        {"MAILUSER", "Empty", ""},
        {"MAILUSER", "# Hidden", "<false:<unchanged>>"},
        {"MAILUSER", ";Hidden2", "<false:<unchanged>>"},
        {"MAILUSER", " # Shown", "2"},          // a leading blank makes it an ordinary line
        {"MAILUSER", "Second", "<false:<unchanged>>"}, // only the first copy of a section is found
        {"MAILUSER", "Group", "<false:<unchanged>>"},
        {"MAILUSERGROUP", "Name", "<false:<unchanged>>"},
        {"MAILUSERG", "Group", "<false:<unchanged>>"},
        {"MAILUSERGROUP", "Lead", "1"},          // ' [T]' starts no section
        {"T", "Lead", "<false:<unchanged>>"},
        {"S", "Trail", "<false:<unchanged>>"},   // '[S] ' names nothing
        {"MAILUSER", "Orphan", "<false:<unchanged>>"}, // keys before the first section
        {"MAILUSER", nullptr, "Port ,Name,Name,Empty, # Shown"},
        {"MAILUSERGROUP", nullptr, "Group,Lead"},
        {nullptr, nullptr, "MAILUSER,MAILUSERGROUP,S],mailuser"},
        {nullptr, "Port ", "MAILUSER,MAILUSERGROUP,S],mailuser"},
        {"NOSECTION", nullptr, "<false:<unchanged>>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Value(c.section, c.key), c.expected)
            << (c.section ? c.section : "(null)") << " / " << (c.key ? c.key : "(null)");
}

TEST_F(ConfigFileTest, SectionWithoutKeysAndNoSectionsAnswerFalse) {
    WriteFile("Loose=1\r\n[EMPTY]\r\nno key here\r\n");
    EXPECT_EQ(Value("EMPTY", nullptr), "<false:<unchanged>>");
    WriteFile("Loose=1\r\n", 1'000'000'001);
    EXPECT_EQ(Value(nullptr, nullptr), "<false:<unchanged>>");
}

TEST_F(ConfigFileTest, NumbersAreReadLikeStrtolAndClamped) {
    WriteFile("[N]\r\nPort = 80\r\nEmpty=\r\nNeg=-5\r\nTail=12abc\r\nText=abc\r\nPlus=  +7\r\n"
              "Big=99999999999\r\nSmall=-99999999999\r\nHuge=18446744073709551615\r\n");
    struct Case {
        const char* key;
        int32_t asLong;
        int64_t asInt;
    } cases[] = {
        {"Port ", 80, 80},
        {"Port", 0, 0},
        {"Empty", 0, 0},
        {"Neg", -5, -5},
        {"Tail", 12, 12},
        {"Text", 0, 0},
        {"Plus", 7, 7},
        {"Big", INT32_MAX, 99999999999},
        {"Small", INT32_MIN, -99999999999},
        {"Huge", INT32_MAX, INT64_MAX},
        {"Missing", 0, 0},
    };
    CConfig config;
    for (const auto& c : cases) {
        EXPECT_EQ(config.GetLong("N", c.key), c.asLong) << c.key;
        EXPECT_EQ(config.GetInt("N", c.key), c.asInt) << c.key;
    }
    EXPECT_EQ(config.GetLong("N", nullptr), 0);
    EXPECT_EQ(config.GetInt(nullptr, "Neg"), 0);
}

TEST_F(ConfigFileTest, ReadsPlainAndEncipheredFormsAlike) {
    const std::string text = "[PORTNUMBERS]\nHttp=8080\r\r\n\n[X]\rY=z";
    // An enciphered file is always the store's own save.
    const std::string saved = "\r\n[PORTNUMBERS]\r\nHttp=8080\r\n\r\n[X]\r\nY=z\r\n";
    const std::pair<std::string, std::string> forms[] = {
        {"plain", text},
        {"enciphered", EncipheredFile(saved)},
        {"short file", "\xFE\xFE\xFE"},
        {"marker only", kMarker},
    };
    int64_t time = 1'000'000'000;
    for (const auto& [name, bytes] : forms) {
        WriteFile(bytes, ++time);
        // A part of the marker, or the marker alone, is a copy cut short: the
        // store keeps what it read whole last.
        EXPECT_EQ(Value("PORTNUMBERS", "Http"), "8080") << name;
        EXPECT_EQ(Value("x", "Y"), "z") << name;
        EXPECT_EQ(CConfig().Refusal().has_value(), bytes.size() <= 4) << name;
    }
}

// Every control byte but the tab and the line ends, alone on a line and
// inside lines, first, among the others and last (where an editor puts a
// DOS end-of-file mark): the store keeps the line as it stands through each
// change and save, the plain file's and then the enciphered one's, and the
// saved file reads whole.
TEST_F(ConfigFileTest, LinesHoldingControlBytesAreKeptThroughEverySave) {
    std::string controlBytes = "\x7F";
    for (char c = 1; c < 0x20; ++c)
        if (c != '\t' && c != '\n' && c != '\r') controlBytes += c;
    const std::string first = "[PORTNUMBERS]\r\nHttpPort=8080\r\n";
    const std::string second = "[SNTPSERVER]\r\nReferenzServer=pool\r\n";
    int64_t time = 1'000'000'000;
    for (const char c : controlBytes) {
        const std::string b(1, c);
        for (const std::string& line : {b, "Key" + b + "=1", "Key=v" + b, "[SEC" + b + "]", "a" + b + "b", b + "[X]"}) {
            SCOPED_TRACE(testing::Message() << "byte " << int(c) << " in \"" << line << "\"");
            WriteFile(line + "\r\n" + first + line + "\r\n" + second + line, ++time);
            for (const char* port : {"8088", "8089"}) {
                CConfig config;
                ASSERT_TRUE(config.SetValue("PORTNUMBERS", "HttpPort", port));
                ASSERT_TRUE(config.SaveFile());
                ASSERT_TRUE(SetModificationTime(path_, ++time)); // read it from the disk again
                const std::string saved = SavedPlainText();
                size_t kept = 0;
                for (size_t at = saved.find(line + "\r\n"); at != std::string::npos; at = saved.find(line + "\r\n", at + 1))
                    ++kept;
                EXPECT_EQ(kept, 3u);
                EXPECT_TRUE(CheckConfigText(saved, true).Whole());
                EXPECT_EQ(Value("PORTNUMBERS", "HttpPort"), port);
                EXPECT_EQ(Value("SNTPSERVER", "ReferenzServer"), "pool");
            }
        }
    }
}

// Editors save a byte-order mark first; an older save kept it in the
// enciphered text, before the first section's name.
TEST_F(ConfigFileTest, AByteOrderMarkIsNoPartOfTheFirstLine) {
    const std::string text = "\xEF\xBB\xBF[SERVERADAPTER]\r\nNumberThreads=4\r\n\r\n[PORTNUMBERS]\r\nHttpPort=80\r\n";
    int64_t time = 1'000'000'000;
    for (const std::string& file : {text, EncipheredFile(text)}) {
        WriteFile(file, ++time);
        EXPECT_EQ(Value("SERVERADAPTER", "NumberThreads"), "4");
        CConfig config;
        ASSERT_TRUE(config.SetValue("SERVERADAPTER", "ServerIp", "127.0.0.1"));
        ASSERT_TRUE(config.SaveFile());
        EXPECT_EQ(SavedPlainText(), "\r\n[SERVERADAPTER]\r\nNumberThreads=4\r\nServerIp=127.0.0.1\r\n"
                                    "\r\n[PORTNUMBERS]\r\nHttpPort=80\r\n");
    }
}

// A byte changed in the enciphered file after its save, or another key:
// the store takes none of it, so that no save keeps only what read.
TEST_F(ConfigFileTest, AnEncipheredFileThatDoesNotReadWholeIsNotLoaded) {
    const std::string saved = "\r\n[A]\r\nk=1\r\n\r\n[B]\r\nLong=" + std::string(600, 'x') + "\r\n";
    std::string file = EncipheredFile(saved);
    file[kMarker.size() + saved.find("Long")] ^= 0x20;
    WriteFile(file);
    EXPECT_EQ(Value("A", "k"), "<false:<unchanged>>");
    {
        CConfig config;
        const ConfigEdit edit(config);
        EXPECT_FALSE(config.SetValue("A", "k", "2"));
        EXPECT_FALSE(config.SaveFile());
    }
    EXPECT_EQ(dir_.Read("Ixta.ini"), file);
}

// A running store whose file turns into one it can't read whole (a damaged
// copy restored over it, a save under another key, an editor's final line
// end, a copy cut at a line end, an empty file) goes on answering from what
// it read whole last, saves nothing over the file, and tells of each state
// once; it takes the file again once it reads whole.
TEST_F(ConfigFileTest, AStoreKeepsItsLastWholeReadingWhileTheFileDoesNotReadWhole) {
    // The store is the process's: what it tells goes here for this test alone.
    struct Told : std::vector<std::string> {
        Told() {
            CConfig().SetReport([this](const std::string& text) { push_back(text); });
        }
        ~Told() { CConfig().SetReport(nullptr); }
    } told;
    WriteFile("[A]\r\nk=1\r\n\r\n[B]\r\nLong=" + std::string(300, 'x') + "\r\n");
    CConfig config;
    ASSERT_TRUE(config.SetValue("A", "k", "2"));
    ASSERT_TRUE(config.SaveFile());
    const std::string saved = dir_.Read("Ixta.ini");
    const std::string plain = Plain(saved);

    std::string underAnotherKey = plain;
    CCrypt(*CCrypt::ParseKey("0102030405060708090A")).Encrypt(underAnotherKey.data(), underAnotherKey.size());
    std::string changed = saved;
    changed[kMarker.size() + plain.find("Long")] ^= 0x20;
    struct Case {
        const char* name;
        std::string file;
        const char* told;
    };
    const Case cases[] = {
        {"a byte changed", changed, "ab Zeile 7 besch\xE4" "digt"},
        {"another key", kMarker + underAnotherKey, "nicht entschl\xFCsseln"},
        {"an editor's final line end", saved + "\n", "nach ihrer letzten Zeile 7 besch\xE4" "digt"},
        {"cut at a line end", saved.substr(0, kMarker.size() + plain.find("\r\n[B]") + 2), "in Zeile 5 abgeschnitten"},
        {"empty", "", "ist leer"},
    };
    int64_t time = 1'100'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t toldBefore = told.size();
        WriteFile(c.file, ++time);
        for (int read = 0; read < 3; ++read) {
            EXPECT_EQ(Value("A", "k"), "2");
            EXPECT_EQ(Value("B", "Long"), std::string(300, 'x'));
        }
        EXPECT_FALSE(config.SetValue("A", "k", "3"));
        EXPECT_FALSE(config.SaveFile());
        {
            const ConfigEdit edit(config);
            ASSERT_TRUE(edit.Held());
            EXPECT_FALSE(config.SetValue("A", "k", "3"));
            EXPECT_FALSE(config.DeleteValue("B", nullptr));
            EXPECT_FALSE(config.SaveFile());
        }
        EXPECT_EQ(Value("A", "k"), "2");
        EXPECT_EQ(dir_.Read("Ixta.ini"), c.file);
        ASSERT_EQ(told.size(), toldBefore + 1);
        EXPECT_NE(told.back().find(c.told), std::string::npos) << told.back();
        EXPECT_NE(told.back().find(path_), std::string::npos) << told.back();
        EXPECT_NE(told.back().find("zuletzt ganz gelesen"), std::string::npos) << told.back();
    }
    WriteFile(saved, ++time);
    EXPECT_EQ(Value("A", "k"), "2");
    EXPECT_NE(told.back().find("wieder ganz lesen"), std::string::npos) << told.back();
    ASSERT_TRUE(config.SetValue("A", "k", "5"));
    ASSERT_TRUE(config.SaveFile());
    EXPECT_EQ(SavedPlainText(), "\r\n[A]\r\nk=5\r\n\r\n[B]\r\nLong=" + std::string(300, 'x') + "\r\n");
}

TEST_F(ConfigFileTest, NulByteEndsItsLine) {
    WriteFile(std::string("[A]\r\nKey=val\0ignored\r\nNext=1\r\n", 30));
    EXPECT_EQ(Value("A", "Key"), "val");
    EXPECT_EQ(Value("A", "Next"), "1");
}

// ---- freshness ----------------------------------------------------------------

// Any write is noticed, also one within the same second as the last, and one
// that sets the modification time back to what it was.
TEST_F(ConfigFileTest, ReloadsAfterEveryWrite) {
    WriteFile("[A]\r\nKey=old\r\n", 1'000'000'000);
    EXPECT_EQ(Value("A", "Key"), "old");
    EXPECT_FALSE(CConfig().HasFileChanged());

    WriteFile("[A]\r\nKey=new\r\n", 1'000'000'000);
    EXPECT_TRUE(CConfig().HasFileChanged());
    EXPECT_EQ(Value("A", "Key"), "new");
    EXPECT_FALSE(CConfig().HasFileChanged());

    WriteFile("[A]\r\nKey=newer\r\n", 999'999'999);
    EXPECT_TRUE(CConfig().HasFileChanged());
    EXPECT_EQ(Value("A", "Key"), "newer");
    EXPECT_FALSE(CConfig().HasFileChanged());
}

// A request consults the settings many times over the steps of one run; the
// file is looked at once per run, and a change shows in the next run.
TEST_F(ConfigFileTest, ARunOfStepsLooksAtTheFileOnce) {
    WriteFile("[A]\r\nKey=old\r\n", 1'000'000'000);
    StepActivity step;
    StepActivity::Scope scope(step);
    step.BeginStep();
    EXPECT_EQ(Value("A", "Key"), "old");
    WriteFile("[A]\r\nKey=new\r\n", 1'000'000'001);
    EXPECT_EQ(Value("A", "Key"), "old");
    step.BeginStep(true);
    EXPECT_EQ(Value("A", "Key"), "old") << "a step in the same run";
    step.BeginStep();
    EXPECT_EQ(Value("A", "Key"), "new");
}

// A section read at once answers every key as a read of the store does.
TEST_F(ConfigFileTest, ASectionReadAtOnceAnswersAsSingleReadsDo) {
    WriteFile(kLayout);
    CConfig config;
    const std::pair<const char*, const char*> lookups[] = {
        {"MAILUSER", "Port "}, {"MAILUSER", "Port"},   {"mailuser", "NAME"},     {"MAILUSER", "Empty"},
        {"MAILUSER", "# Hidden"}, {"MAILUSER", " # Shown"}, {"MAILUSER", "Second"}, {"MAILUSERGROUP", "Lead"},
        {"T", "Lead"},         {"NOSECTION", "Key"},   {"MAILUSER", ""},
    };
    for (const auto& [section, key] : lookups) {
        const ConfigSection lines(config, section);
        const std::string* value = lines.Find(key);
        EXPECT_EQ(value ? *value : "<false:<unchanged>>", Value(section, key)) << section << " / " << key;
    }
    const std::vector<ConfigSection::Entry> entries{
        {"Port ", " 80"}, {"Name", "first"}, {"Name", "second"}, {"Empty", ""}, {" # Shown", "2"}};
    EXPECT_EQ(ConfigSection(config, "MAILUSER").Entries(), entries);
}

// What is built from the settings is built again whenever a read would
// answer differently (another writer's save, an own change, a file gone or
// named anew), and only then; within a run of steps, as a read, it shows a
// change in the next run.
TEST_F(ConfigFileTest, AFollowerBuildsAgainExactlyWhenAReadWouldSeeAChange) {
    WriteFile("[A]\r\nKey=1\r\nkey=shadowed\r\n");
    int builds = 0;
    ConfigFollower<ConfigSection> follower([&builds](ConfigStore& store) {
        ++builds;
        return ConfigSection(store, "A");
    });
    CConfig config;
    auto value = [&] {
        const auto section = follower.Current(config);
        const std::string* found = section->Find("KEY");
        return found ? *found : "<none>";
    };
    EXPECT_EQ(value(), "1");
    EXPECT_EQ(value(), "1");
    EXPECT_EQ(builds, 1);

    WriteFile("[A]\r\nKey=2\r\n", 1'000'000'001);
    EXPECT_EQ(value(), "2");
    ASSERT_TRUE(config.SetValue("A", "Key", "3"));
    EXPECT_EQ(value(), "3");
    ASSERT_TRUE(config.SaveFile());
    EXPECT_EQ(value(), "3");
    EXPECT_EQ(builds, 3) << "an own save changes nothing a read sees";
    ASSERT_TRUE(config.DeleteValue("A", "Key"));
    EXPECT_EQ(value(), "<none>");

    WriteFile("[A]\r\nKey=4\r\n", 1'000'000'002);
    {
        StepActivity step;
        StepActivity::Scope scope(step);
        step.BeginStep();
        EXPECT_EQ(value(), "4");
        WriteFile("[A]\r\nKey=5\r\n", 1'000'000'003);
        EXPECT_EQ(value(), "4") << "the same run";
        step.BeginStep();
        EXPECT_EQ(value(), "5");
    }

    std::filesystem::remove(path_);
    EXPECT_EQ(value(), "5") << "a missing file leaves what was read whole last";
    WriteFile("[A]\r\nKey=6\r\n", 1'000'000'004);
    EXPECT_EQ(value(), "6");
    const std::string other = dir_.File("Other.ini");
    dir_.Write("Other.ini", "[A]\r\nKey=7\r\n");
    CConfig{other.c_str()};
    EXPECT_EQ(value(), "7");
}

// Within a run the number is not looked up again, yet every change of the
// lines still moves it at once: an own change, an edit's save, another
// thread's load of a changed file. Each follower keeps to its own value,
// also when a thread asks several of one kind in turn, or a later one.
TEST_F(ConfigFileTest, InARunAFollowerStillSeesEveryChangeOfTheLinesAndKeepsToItsOwnValue) {
    WriteFile("[A]\r\nKey=1\r\n[B]\r\nKey=b\r\n");
    auto read = [](ConfigFollower<ConfigSection>& follower) {
        CConfig config;
        const std::string* found = follower.Current(config)->Find("Key");
        return found ? *found : "<none>";
    };
    auto sectionA = std::make_unique<ConfigFollower<ConfigSection>>([](ConfigStore& s) { return ConfigSection(s, "A"); });
    ConfigFollower<ConfigSection> sectionB([](ConfigStore& s) { return ConfigSection(s, "B"); });
    StepActivity step;
    StepActivity::Scope scope(step);
    step.BeginStep();
    EXPECT_EQ(read(*sectionA), "1");
    EXPECT_EQ(read(sectionB), "b");
    EXPECT_EQ(read(*sectionA), "1");

    ASSERT_TRUE(CConfig().SetValue("A", "Key", "2"));
    EXPECT_EQ(read(*sectionA), "2") << "an own change, same run";
    {
        CConfig config;
        ConfigEdit edit(config);
        ASSERT_TRUE(edit.Held());
        ASSERT_TRUE(config.SetValue("A", "Key", "3"));
        ASSERT_TRUE(config.SaveFile());
    }
    EXPECT_EQ(read(*sectionA), "3") << "an edit's save, same run";

    WriteFile("[A]\r\nKey=4\r\n", 1'000'000'005);
    std::thread([] {
        StepActivity other;
        StepActivity::Scope otherScope(other);
        other.BeginStep();
        std::string value;
        EXPECT_TRUE(CConfig().GetValue("A", "Key", value));
        EXPECT_EQ(value, "4");
    }).join();
    EXPECT_EQ(read(*sectionA), "4") << "loaded by another thread, same run";

    sectionA.reset();
    sectionA = std::make_unique<ConfigFollower<ConfigSection>>([](ConfigStore& s) { return ConfigSection(s, "B"); });
    EXPECT_EQ(read(*sectionA), "<none>") << "a later follower builds its own";
}

// With a readiness wait taking the watches' news, a run needs no look of
// its own while the status its predecessors found is still kept: a change
// the wait has taken shows in the next run, also for a value kept by a
// follower and for a run on another thread.
TEST_F(ConfigFileTest, ARunAfterTheWaitTookNewsOfAChangeSeesIt) {
    auto& statuses = platform::WatchedStatusCache::Get();
    ASSERT_GE(statuses.ChangeDescriptor(), 0);
    struct Taker {
        explicit Taker(platform::WatchedStatusCache& cache) : cache(cache) { cache.AddChangeTaker(); }
        ~Taker() { cache.RemoveChangeTaker(); }
        platform::WatchedStatusCache& cache;
    } taker(statuses);
    ConfigFollower<ConfigSection> follower([](ConfigStore& store) { return ConfigSection(store, "A"); });
    auto followed = [&follower] {
        CConfig config;
        const std::string* found = follower.Current(config)->Find("Key");
        return found ? *found : "<none>";
    };
    auto inNewRun = [](StepActivity& step, auto read) {
        step.BeginStep();
        return read();
    };
    WriteFile("[A]\r\nKey=1\r\n");
    StepActivity step;
    StepActivity::Scope scope(step);
    for (const char* value : {"2", "3"}) {
        EXPECT_EQ(inNewRun(step, followed), inNewRun(step, [&] { return Value("A", "Key"); }));
        WriteFile(std::string("[A]\r\nKey=") + value + "\r\n", 1'000'000'000 + value[0]);
        statuses.TakeChanges();
        EXPECT_EQ(inNewRun(step, followed), value);
        EXPECT_EQ(inNewRun(step, [&] { return Value("A", "Key"); }), value);
    }
    WriteFile("[A]\r\nKey=4\r\n", 1'000'000'004);
    statuses.TakeChanges();
    std::string seen;
    std::thread([&] {
        StepActivity other;
        StepActivity::Scope otherScope(other);
        seen = inNewRun(other, followed);
    }).join();
    EXPECT_EQ(seen, "4");
}

TEST_F(ConfigFileTest, RememberFileTimeAdoptsTheCurrentTime) {
    WriteFile("[A]\r\nKey=1\r\n", 1'000'000'000);
    EXPECT_EQ(Value("A", "Key"), "1");
    WriteFile("[A]\r\nKey=2\r\n", 1'000'000'005);
    CConfig config;
    EXPECT_TRUE(config.HasFileChanged());
    config.RememberFileTime();
    EXPECT_FALSE(config.HasFileChanged());
    EXPECT_EQ(Value("A", "Key"), "1");
    EXPECT_TRUE(config.LoadFile());
    EXPECT_EQ(Value("A", "Key"), "2");
}

TEST_F(ConfigFileTest, SeesSaveOfAnotherCacheAndDropsUnsavedChanges) {
    WriteFile("[A]\r\nKey=1\r\n", 1'000'000'000);
    CConfig config;
    ASSERT_TRUE(config.SetValue("A", "Mine", "unsaved"));
    EXPECT_EQ(Value("A", "Mine"), "unsaved");

    // A second cache of the same file, as the administration library keeps.
    ConfigLineCache other({"Ixta.ini", "IxtaIni", true});
    other.SetFileName(path_);
    ASSERT_TRUE(other.SetValue("A", "Key", "2"));
    ASSERT_TRUE(other.SaveFile());

    EXPECT_EQ(Value("A", "Key"), "2");
    EXPECT_EQ(Value("A", "Mine"), "<false:<unchanged>>");
}

// A form's fields set one by one, then saved, while another process sets a
// key of its own: whichever comes first, the file ends with all of them.
TEST_F(ConfigFileTest, AnEditKeepsItsChangesAndAnotherWritersSave) {
    WriteFile("[A]\r\nKey=1\r\n");
    std::thread otherProcess;
    {
        CConfig config;
        const ConfigEdit edit(config);
        ASSERT_TRUE(edit.Held());
        ASSERT_TRUE(config.SetValue("A", "First", "1"));
        otherProcess = std::thread([this] {
            ConfigLineCache other(kIxtaIniPolicy);
            other.SetFileName(path_);
            EXPECT_TRUE(other.SetValue("EXECUTE", "race", "sh"));
            EXPECT_TRUE(other.SaveFile());
        });
        // It waits for the edit's lock (before the edit, it would have saved now).
        ASSERT_TRUE(Eventually([] { return SomeoneWaitsToLock(platform::NamedMutex::LockFilePath("IxtaIni")); }));
        ASSERT_TRUE(config.SetValue("A", "Second", "2"));
        ASSERT_TRUE(config.SaveFile());
    }
    otherProcess.join();
    EXPECT_EQ(SavedPlainText(), "\r\n[A]\r\nKey=1\r\nFirst=1\r\nSecond=2\r\n\r\n[EXECUTE]\r\nrace=sh\r\n");
    EXPECT_EQ(Value("EXECUTE", "race"), "sh");
}

// An edit begins from the file, not from changes made beside it; what it
// leaves unsaved is not shown afterwards; edits nest.
TEST_F(ConfigFileTest, AnEditBeginsFromTheFileAndDropsWhatItDidNotSave) {
    WriteFile("[A]\r\nKey=1\r\n");
    CConfig config;
    ASSERT_TRUE(config.SetValue("A", "Key", "stray"));
    {
        const ConfigEdit edit(config);
        ASSERT_TRUE(edit.Held());
        EXPECT_EQ(Value("A", "Key"), "1");
        {
            const ConfigEdit inner(config);
            ASSERT_TRUE(inner.Held());
            ASSERT_TRUE(config.SetValue("A", "Key", "unsaved"));
        }
        EXPECT_EQ(Value("A", "Key"), "unsaved");
    }
    EXPECT_EQ(Value("A", "Key"), "1");
    EXPECT_EQ(SavedPlainText(), "[A]\r\nKey=1\r\n");
}

TEST_F(ConfigFileTest, AnEditOfAMissingFileChangesNothing) {
    CConfig config;
    const ConfigEdit edit(config);
    ASSERT_TRUE(edit.Held());
    EXPECT_FALSE(config.SetValue("A", "Key", "1"));
    EXPECT_FALSE(config.SaveFile());
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ConfigFileTest, OwnSaveIsNoReasonToReload) {
    WriteFile("[A]\r\nKey=1\r\n", 1'000'000'000);
    CConfig config;
    ASSERT_TRUE(config.SetValue("A", "Key", "2"));
    ASSERT_TRUE(config.SaveFile());
    EXPECT_FALSE(config.HasFileChanged());
    EXPECT_EQ(Value("A", "Key"), "2");
}

// ---- missing and empty files --------------------------------------------------

TEST_F(ConfigFileTest, MissingOrEmptyFileAnswersFalseAndIsNeverCreated) {
    for (const char* content : {static_cast<const char*>(nullptr), ""}) {
        std::filesystem::remove(path_);
        if (content) WriteFile(content);
        CConfig config;
        std::string out = "<unchanged>";
        EXPECT_FALSE(config.GetValue("A", "Key", out));
        EXPECT_FALSE(config.GetValue(nullptr, nullptr, out));
        EXPECT_EQ(out, "<unchanged>");
        EXPECT_EQ(config.GetLong("A", "Key"), 0);
        EXPECT_EQ(config.GetInt("A", "Key"), 0);
        EXPECT_FALSE(config.SetValue("A", "Key", "1"));
        EXPECT_FALSE(config.DeleteValue("A", nullptr));
        EXPECT_FALSE(config.SaveFile());
        EXPECT_EQ(std::filesystem::exists(path_), content != nullptr);
        if (content) {
            EXPECT_EQ(dir_.Read("Ixta.ini"), "");
        }
    }
}

// A file replaced by moving the old one away first (mv and cp, rm and a
// restore, an editor that renames the old file to keep it) is missing for a
// moment: the store goes on with what it read whole last, saves nothing and
// creates nothing meanwhile, tells of it once, and of its return.
TEST_F(ConfigFileTest, AStoreKeepsItsLastWholeReadingWhileTheFileIsMissing) {
    struct Told : std::vector<std::string> {
        Told() {
            CConfig().SetReport([this](const std::string& text) { push_back(text); });
        }
        ~Told() { CConfig().SetReport(nullptr); }
    } told;
    WriteFile("[A]\r\nKey=7\r\n");
    CConfig config;
    EXPECT_EQ(config.GetLong("A", "Key"), 7);
    const std::string away = dir_.File("Ixta.ini.bak");
    for (const char* how : {"renamed away", "removed"}) {
        SCOPED_TRACE(how);
        const size_t toldBefore = told.size();
        if (std::string(how) == "removed")
            std::filesystem::remove(path_);
        else
            std::filesystem::rename(path_, away);
        for (int read = 0; read < 3; ++read) EXPECT_EQ(config.GetLong("A", "Key"), 7);
        EXPECT_NE(config.Generation(), 0u);
        ASSERT_TRUE(config.Refusal());
        EXPECT_EQ(config.Refusal()->cause, ConfigFileRefusal::Cause::Missing);
        EXPECT_FALSE(config.SetValue("A", "Key", "8"));
        {
            const ConfigEdit edit(config);
            ASSERT_TRUE(edit.Held());
            EXPECT_EQ(config.GetLong("A", "Key"), 7);
            EXPECT_FALSE(config.SetValue("A", "Key", "8"));
            EXPECT_FALSE(config.SaveFile());
        }
        EXPECT_FALSE(std::filesystem::exists(path_));
        ASSERT_EQ(told.size(), toldBefore + 1);
        EXPECT_NE(told.back().find(path_ + "\" fehlt"), std::string::npos) << told.back();
        EXPECT_NE(told.back().find("zuletzt ganz gelesen"), std::string::npos) << told.back();

        WriteFile("[A]\r\nKey=9\r\n", 1'000'000'001);
        EXPECT_EQ(config.GetLong("A", "Key"), 9);
        EXPECT_FALSE(config.Refusal());
        ASSERT_EQ(told.size(), toldBefore + 2);
        EXPECT_NE(told.back().find("wieder ganz lesen"), std::string::npos) << told.back();
        WriteFile("[A]\r\nKey=7\r\n", 1'000'000'002);
        EXPECT_EQ(config.GetLong("A", "Key"), 7);
    }
}

// A save into the moment an editor has moved the file away (and is about to
// write it anew) writes nothing, and says the file is missing: the check
// that it is there and the write are one step. Once it is back, the next
// edit saves over it.
TEST_F(ConfigFileTest, ASaveWhileTheFileIsMovedAwayWritesNothingAndSaysItIsMissing) {
    WriteFile("[A]\r\nKey=1\r\n");
    const std::string away = dir_.File("Ixta.ini~");
    CConfig config;
    for (const bool inAnEdit : {true, false}) {
        SCOPED_TRACE(inAnEdit ? "in an edit" : "outside an edit");
        {
            std::optional<ConfigEdit> edit;
            if (inAnEdit) edit.emplace(config);
            ASSERT_TRUE(config.SetValue("A", "Key", "2"));
            std::filesystem::rename(path_, away);
            EXPECT_FALSE(config.SaveFile());
            EXPECT_FALSE(std::filesystem::exists(path_)) << "written into the gap";
            ASSERT_TRUE(config.Refusal());
            EXPECT_EQ(config.Refusal()->cause, ConfigFileRefusal::Cause::Missing);
            EXPECT_EQ(config.Refusal()->Describe(path_), path_ + " does not exist");
            EXPECT_FALSE(config.SaveFile());
        }
        EXPECT_EQ(dir_.Read("Ixta.ini~"), "[A]\r\nKey=1\r\n");
        std::filesystem::rename(away, path_);
        {
            const ConfigEdit edit(config);
            ASSERT_TRUE(config.SetValue("A", "Key", "3"));
            ASSERT_TRUE(config.SaveFile());
        }
        EXPECT_EQ(SavedPlainText(), "\r\n[A]\r\nKey=3\r\n");
        WriteFile("[A]\r\nKey=1\r\n", 1'000'000'010 + inAnEdit);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 1) << "temporary file left";
}

// "Ixta.ini" as a symbolic link (to a file kept elsewhere): a save writes
// the file it names, which every reader opens, and the link stays. A link
// whose file is gone is a missing file.
TEST_F(ConfigFileTest, ASaveWritesTheFileALinkNamesAndKeepsTheLink) {
    TempDir elsewhere;
    const std::string target = elsewhere.Write("settings.ini", "[A]\r\nKey=1\r\n");
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::create_symlink(target, path_);
    CConfig config;
    EXPECT_EQ(config.GetLong("A", "Key"), 1);
    {
        const ConfigEdit edit(config);
        ASSERT_TRUE(config.SetValue("A", "Key", "2"));
        ASSERT_TRUE(config.SaveFile());
    }
    EXPECT_TRUE(std::filesystem::is_symlink(path_));
    EXPECT_EQ(std::filesystem::read_symlink(path_), target);
    EXPECT_EQ(SavedLines(elsewhere.Read("settings.ini")), "\r\n[A]\r\nKey=2\r\n");
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere.Path()), {}), 1);
    // The file edited through its other name is what the store reads next.
    elsewhere.Write("settings.ini", "[A]\r\nKey=5\r\n");
    ASSERT_TRUE(SetModificationTime(target, 1'000'000'100));
    EXPECT_EQ(config.GetLong("A", "Key"), 5);

    ASSERT_TRUE(config.SetValue("A", "Key", "6"));
    std::filesystem::remove(target);
    EXPECT_FALSE(config.SaveFile());
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_symlink(path_));
    ASSERT_TRUE(config.Refusal());
    EXPECT_EQ(config.Refusal()->cause, ConfigFileRefusal::Cause::Missing);
}

// A file rewritten while the store reads it, in place (cp onto it, rsync
// --inplace) or by a rename over it (a save), is always read again: the
// store never keeps a reading from before the last write, nor a refusal of
// a state the file passed through, nor blames an error the file did not give.
TEST_F(ConfigFileTest, AFileRewrittenWhileItIsReadIsReadAgain) {
    const auto version = [](int n) {
        const std::string lines = "\r\n[HTTPSERVER]\r\nHttpBaseDir=www" + std::to_string(n) + "\r\n\r\n[B]\r\nLong=" +
                                  std::string(200, 'x') + "\r\n";
        return EncipheredFile(ConfigLengthLine(lines.size()) + lines);
    };
    const std::string versions[] = {version(1), version(2)};
    const auto inPlace = [&](const std::string& bytes) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // In two pieces, as a copy of a larger file is written.
        const size_t half = bytes.size() / 2;
        ASSERT_EQ(::write(fd, bytes.data(), half), static_cast<ssize_t>(half));
        ASSERT_EQ(::write(fd, bytes.data() + half, bytes.size() - half), static_cast<ssize_t>(bytes.size() - half));
        ::close(fd);
    };
    const auto byRename = [&](const std::string& bytes) {
        dir_.Write("Ixta.ini.new", bytes);
        std::filesystem::rename(dir_.File("Ixta.ini.new"), path_);
    };
    // Without the stamp taken first, a write in place is missed within some ten
    // rounds, a save by rename about once in 2,000.
    const struct {
        const char* name;
        std::function<void(const std::string&)> write;
        int rounds;
    } writers[] = {{"in place", inPlace, 300}, {"by rename", byRename, 1000}};
    for (const auto& [name, write, rounds] : writers) {
        SCOPED_TRACE(name);
        dir_.Write("Ixta.ini", versions[0]);
        ASSERT_EQ(Value("HTTPSERVER", "HttpBaseDir"), "www1");
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done) CConfig().Generation();
        });
        int stuck = 0;
        for (int round = 1; round <= rounds && stuck < 5; ++round) {
            write(versions[round % 2]);
            const std::string expected = "www" + std::to_string(round % 2 + 1);
            const std::string seen = Value("HTTPSERVER", "HttpBaseDir");
            const auto refusal = CConfig().Refusal();
            if (seen != expected || refusal) {
                ++stuck;
                ADD_FAILURE() << "round " << round << ": " << seen << " for " << expected << "; "
                              << (refusal ? refusal->Describe(path_) : "taken");
            }
        }
        done = true;
        reader.join();
    }
}

// Every save writes lines after the marker: a file of the marker alone, or
// of a part of it, is a copy cut short, and a save over it would keep only
// what the save adds.
TEST_F(ConfigFileTest, MarkerOnlyFileIsACutAndTakesNoWrites) {
    int64_t time = 1'000'000'000;
    for (size_t length = 1; length <= kMarker.size(); ++length) {
        WriteFile(kMarker.substr(0, length), ++time);
        EXPECT_EQ(Value("A", "Key"), "<false:<unchanged>>");
        CConfig config;
        EXPECT_FALSE(config.SetValue("A", "Key", "1"));
        EXPECT_FALSE(config.SaveFile());
        EXPECT_EQ(dir_.Read("Ixta.ini"), kMarker.substr(0, length));
        ASSERT_TRUE(config.Refusal());
        EXPECT_EQ(config.Refusal()->check.verdict, ConfigTextCheck::Verdict::CutShort);
    }
}

// ---- writing ------------------------------------------------------------------

TEST_F(ConfigFileTest, SaveWritesEncipheredLayoutWithoutComments) {
    WriteFile("Orphan=1\r\n# c\r\n;x\r\n\r\n[A]\nk=v\r\r\n\n # kept\r\n[B]\r\nx=y");
    CConfig config;
    ASSERT_TRUE(config.SetValue("C", "n", "1"));
    ASSERT_TRUE(config.SaveFile());

    std::string file = dir_.Read("Ixta.ini");
    ASSERT_EQ(file.compare(0, 4, kMarker), 0);
    EXPECT_EQ(SavedLines(file), "Orphan=1\r\n"
                           "\r\n[A]\r\nk=v\r\n # kept\r\n"
                           "\r\n[B]\r\nx=y\r\n"
                           "\r\n[C]\r\nn=1\r\n");

    // What was saved reads back the same after a reload.
    ASSERT_TRUE(SetModificationTime(path_, 1'000'000'123));
    EXPECT_EQ(Value("A", "k"), "v");
    EXPECT_EQ(Value("C", "N"), "1");
}

TEST_F(ConfigFileTest, SaveCreatesLockFileOfItsOwnMutex) {
    WriteFile("[A]\r\nk=v\r\n");
    ASSERT_EQ(Value("A", "k"), "v");
    ASSERT_TRUE(CConfig().SaveFile());
    EXPECT_TRUE(std::filesystem::exists(locks_.File("Ixta-IxtaIni.lock")));
    EXPECT_FALSE(std::filesystem::exists(locks_.File("Ixta-IxtaSettings.lock")));
}

struct EditCase {
    const char* name;
    const char* before;
    std::function<bool(CConfig&)> edit;
    bool answer;
    const char* saved;
};

TEST_F(ConfigFileTest, SetAndDeleteChangeTheRightLines) {
    const EditCase cases[] = {
        {"replace keeps the caller's spelling", "[A]\r\nKey=1\r\nOther=2\r\n",
         [](CConfig& c) { return c.SetValue("a", "KEY", "9"); }, true, "\r\n[A]\r\nKEY=9\r\nOther=2\r\n"},
        {"new key goes before the next section", "[A]\r\nk=1\r\n[B]\r\nm=2\r\n",
         [](CConfig& c) { return c.SetValue("A", "n", "3"); }, true, "\r\n[A]\r\nk=1\r\nn=3\r\n\r\n[B]\r\nm=2\r\n"},
        {"new key after a section's last line", "[A]\r\nk=1\r\nloose\r\n",
         [](CConfig& c) { return c.SetValue("A", "n", ""); }, true, "\r\n[A]\r\nk=1\r\nloose\r\nn=\r\n"},
        {"missing section is appended", "[A]\r\nk=1\r\n",
         [](CConfig& c) { return c.SetValue("S", "key", "value"); }, true, "\r\n[A]\r\nk=1\r\n\r\n[S]\r\nkey=value\r\n"},
        {"key of the second copy lands in the first", "[A]\r\nx=1\r\n[A]\r\ny=2\r\n",
         [](CConfig& c) { return c.SetValue("A", "y", "3"); }, true, "\r\n[A]\r\nx=1\r\ny=3\r\n\r\n[A]\r\ny=2\r\n"},
        {"first of two equal keys is set", "[A]\r\nk=1\r\nk=2\r\n",
         [](CConfig& c) { return c.SetValue("A", "K", "9"); }, true, "\r\n[A]\r\nK=9\r\nk=2\r\n"},
        {"prefix section is not the longer one", "[MAILUSERGROUP]\r\nk=1\r\n",
         [](CConfig& c) { return c.SetValue("MAILUSER", "k", "2"); }, true,
         "\r\n[MAILUSERGROUP]\r\nk=1\r\n\r\n[MAILUSER]\r\nk=2\r\n"},
        {"key before the first section is not set", "k=1\r\n[A]\r\nx=1\r\n",
         [](CConfig& c) { return c.SetValue("A", "k", "2"); }, true, "k=1\r\n\r\n[A]\r\nx=1\r\nk=2\r\n"},
        {"SetInt writes decimal", "[A]\r\nk=1\r\n",
         [](CConfig& c) { return c.SetInt("A", "k", -5) && c.SetInt("A", "m", 2048); }, true,
         "\r\n[A]\r\nk=-5\r\nm=2048\r\n"},
        {"SetUnsigned writes all 64 bits", "[A]\r\nk=1\r\n",
         [](CConfig& c) { return c.SetUnsigned("A", "k", 18446744073709551615ull); }, true,
         "\r\n[A]\r\nk=18446744073709551615\r\n"},
        {"empty or null names are refused", "[A]\r\nk=1\r\n",
         [](CConfig& c) {
             return c.SetValue("", "k", "2") || c.SetValue("A", "", "2") || c.SetValue(nullptr, "k", "2") ||
                    c.SetValue("A", nullptr, "2") || c.DeleteValue(nullptr, "k") || c.DeleteValue("", nullptr);
         },
         false, "\r\n[A]\r\nk=1\r\n"},
        {"control bytes and keys that would read as comments are refused", "[A]\r\nk=1\r\n",
         [](CConfig& c) {
             bool any = false;
             for (const char* value : {"a\x1b" "b", "a\rb", "a\nb", "a\x7f", "\x01"})
                 any |= c.SetValue("A", "k", value) || c.SetValue("A", value, "1") || c.SetValue(value, "k", "1");
             for (const char* key : {";k", "#k", "k=v", "[B]"}) any |= c.SetValue("A", key, "1");
             return any;
         },
         false, "\r\n[A]\r\nk=1\r\n"},
        {"a tab, a ';' inside and Latin-1 are text", "[A]\r\nk=1\r\n",
         [](CConfig& c) { return c.SetValue("A", "k;x", "a\tb;\xE4\x80") && c.SetValue("A", "k", "#1"); }, true,
         "\r\n[A]\r\nk=#1\r\nk;x=a\tb;\xE4\x80\r\n"},
        {"delete removes the first of two keys", "[A]\r\nk=1\r\nK=2\r\n",
         [](CConfig& c) { return c.DeleteValue("a", "k"); }, true, "\r\n[A]\r\nK=2\r\n"},
        {"delete of a missing key", "[A]\r\nk=1\r\n[B]\r\nm=1\r\n",
         [](CConfig& c) { return c.DeleteValue("A", "m"); }, false, "\r\n[A]\r\nk=1\r\n\r\n[B]\r\nm=1\r\n"},
        {"delete of a section whose name is a prefix", "[MAILUSERGROUP]\r\nk=1\r\n",
         [](CConfig& c) { return c.DeleteValue("MAILUSER", nullptr) || c.DeleteValue("MAILUSER", "k"); }, false,
         "\r\n[MAILUSERGROUP]\r\nk=1\r\n"},
        {"delete a whole section, others stay wherever they are",
         "[192.168.0.10]\r\na=1\r\n[192.168.0.1]\r\nb=2\r\nloose\r\n[X]\r\nd=4\r\n[192.168.0.100]\r\ne=5\r\n",
         [](CConfig& c) { return c.DeleteValue("192.168.0.1", nullptr); }, true,
         "\r\n[192.168.0.10]\r\na=1\r\n\r\n[X]\r\nd=4\r\n\r\n[192.168.0.100]\r\ne=5\r\n"},
        {"delete the first of two equal sections", "[A]\r\nx=1\r\n[B]\r\n[A]\r\ny=2\r\n",
         [](CConfig& c) { return c.DeleteValue("A", nullptr); }, true, "\r\n[B]\r\n\r\n[A]\r\ny=2\r\n"},
    };
    int64_t time = 1'000'000'000;
    for (const auto& c : cases) {
        WriteFile(c.before, ++time);
        CConfig config;
        ASSERT_TRUE(config.LoadFile()) << c.name;
        EXPECT_EQ(c.edit(config), c.answer) << c.name;
        ASSERT_TRUE(config.SaveFile()) << c.name;
        EXPECT_EQ(SavedPlainText(), c.saved) << c.name;
    }
}

TEST_F(ConfigFileTest, GetNextKeyNameFindsTheNextNumber) {
    struct Case {
        const char* keys;
        bool answer;
        const char* out;
    } cases[] = {
        {"User1=a\r\nUser2=b\r\nUser10=c\r\n", true, "User11"},
        {"Gate0=a\r\nGate00=b\r\n", false, "Gate"},
        {"Name=a\r\nUser1=b\r\n", false, "Name"},
        {"User5=a\r\nUs=b\r\nUserx=c\r\nUser7a=d\r\n", true, "User8"},
        {"A1=a\r\nB7=b\r\n", true, "A8"},
        {"no keys\r\n", false, "<unchanged>"},
    };
    int64_t time = 1'000'000'000;
    for (const auto& c : cases) {
        WriteFile(std::string("[LIST]\r\n") + c.keys, ++time);
        std::string out = "<unchanged>";
        EXPECT_EQ(CConfig().GetNextKeyName("LIST", out), c.answer) << c.keys;
        EXPECT_EQ(out, c.out) << c.keys;
    }
    std::string out = "<unchanged>";
    EXPECT_FALSE(CConfig().GetNextKeyName("MISSING", out));
    EXPECT_EQ(out, "<unchanged>");
}

TEST_F(ConfigFileTest, ConcurrentWritersLoseNoLine) {
    WriteFile("[A]\r\nk=1\r\n");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                std::string key = "T" + std::to_string(t) + "_" + std::to_string(i);
                CConfig().SetValue("A", key.c_str(), "v");
            }
        });
    for (auto& w : writers) w.join();
    std::string keys;
    ASSERT_TRUE(CConfig().GetValue("A", nullptr, keys));
    std::vector<std::string> items;
    CConfig::SplitConfigList(keys, items);
    EXPECT_EQ(items.size(), 201u);
}

TEST(SplitConfigListTest, CutsAtCommasAndRestoresEscapedOnes) {
    struct Case {
        std::string list;
        std::vector<std::string> items;
    } cases[] = {
        {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"a,", {"a"}},
        {"", {}},
        {" a , b", {" a ", " b"}},
        {"a\xB6" "b,c", {"a,b", "c"}},
        {"x\xAEy\xBFz", {"x\xAEy\xBFz"}},
    };
    for (auto& c : cases) {
        std::string list = c.list;
        std::vector<std::string> items;
        CConfig::SplitConfigList(list, items);
        EXPECT_EQ(items, c.items) << c.list;
        EXPECT_TRUE(list.empty());
    }
}

TEST(SplitConfigListTest, AppendsAndConvertsEarlierItemsToo) {
    std::vector<std::string> items = {"old\xB6item"};
    std::string list = "new";
    CConfig::SplitConfigList(list, items);
    EXPECT_EQ(items, (std::vector<std::string>{"old,item", "new"}));
}

// ---- failed saves ---------------------------------------------------------------

TEST_F(ConfigFileTest, SaveToAVanishedFolderFailsAndCreatesNothing) {
    TempDir other;
    std::string folder = other.File("conf");
    std::filesystem::create_directory(folder);
    std::string path = folder + "/Ixta.ini";
    other.Write("conf/Ixta.ini", "[A]\r\nk=1\r\n");
    CConfig config(path.c_str());
    ASSERT_TRUE(config.SetValue("A", "k", "2"));
    std::filesystem::remove_all(folder);

    EXPECT_FALSE(config.SaveFile());
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(ConfigFileTest, SaveIntoReadOnlyFolderKeepsOldFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    WriteFile("[A]\r\nk=1\r\n");
    CConfig config;
    ASSERT_TRUE(config.SetValue("A", "k", "2"));
    std::filesystem::permissions(dir_.Path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    bool saved = config.SaveFile();
    std::filesystem::permissions(dir_.Path(), std::filesystem::perms::owner_all);
    EXPECT_FALSE(saved);
    EXPECT_EQ(dir_.Read("Ixta.ini"), "[A]\r\nk=1\r\n");
}

// A write that runs out of room (here: the file size limit, which binds root
// too) must leave the old file whole and the changes in memory.
TEST_F(ConfigFileTest, SaveThatRunsOutOfRoomKeepsOldFileAndChanges) {
    const std::string before = "[A]\r\nk=1\r\n";
    WriteFile(before);
    CConfig config;
    ASSERT_TRUE(config.SetValue("A", "k", std::string(4096, 'x')));

    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit oldLimit{};
    getrlimit(RLIMIT_FSIZE, &oldLimit);
    rlimit small = oldLimit;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool saved = config.SaveFile();
    setrlimit(RLIMIT_FSIZE, &oldLimit);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(saved);
    EXPECT_EQ(dir_.Read("Ixta.ini"), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 1) << "temporary file left";
    EXPECT_FALSE(config.HasFileChanged());
    ASSERT_TRUE(config.SaveFile());
    EXPECT_EQ(SavedPlainText(), "\r\n[A]\r\nk=" + std::string(4096, 'x') + "\r\n");
}

TEST_F(ConfigFileTest, SaveKeepsAPlainFilesPermissions) {
    WriteFile("[A]\r\nk=1\r\n");
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(Value("A", "k"), "1");
    ASSERT_TRUE(CConfig().SaveFile());
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ConfigFileTest, FileNameIsProcessWideAndReplaceable) {
    WriteFile("[A]\r\nk=first\r\n");
    EXPECT_EQ(CConfig().GetFileName(), path_);
    EXPECT_EQ(Value("A", "k"), "first");

    // Another file with the very same time: nothing of the first may remain.
    TempDir other;
    std::string second = other.Write("Other.ini", "[A]\r\nk=second\r\n");
    ASSERT_TRUE(SetModificationTime(second, 1'000'000'000));
    CConfig config(second.c_str());
    EXPECT_EQ(CConfig().GetFileName(), second);
    EXPECT_EQ(Value("A", "k"), "second");
}

TEST_F(ConfigFileTest, EncipheredUnderAnotherKeyMatchesNothing) {
    setenv("IXTA_CRYPT_KEY", "0102030405060708090A", 1);
    WriteFile("[A]\r\nk=1\r\n");
    ASSERT_EQ(Value("A", "k"), "1");
    ASSERT_TRUE(CConfig().SaveFile());
    EXPECT_EQ(Value("A", "k"), "1");
    EXPECT_EQ(Plain(dir_.Read("Ixta.ini")).find("[A]"), std::string::npos); // not under the built-in key

    unsetenv("IXTA_CRYPT_KEY");
    ASSERT_TRUE(SetModificationTime(path_, 1'000'000'777));
    // The store that read it whole keeps that reading; a store that did not has nothing.
    EXPECT_EQ(Value("A", "k"), "1");
    ASSERT_TRUE(CConfig().Refusal());
    EXPECT_EQ(CConfig().Refusal()->check.verdict, ConfigTextCheck::Verdict::WrongKey);
    ConfigLineCache fresh(kIxtaIniPolicy);
    fresh.SetFileName(path_);
    std::string out = "<unchanged>";
    EXPECT_FALSE(fresh.GetValue("A", "k", out));
}

} // namespace

// Posted text reaches SetValue: it must never forge a line, section or key.
TEST_F(ConfigFileTest, SetValueRefusesLineBreaksAndSectionOrKeySyntax) {
    WriteFile("[A]\r\nKey=1\r\n", 1'000'000'000);
    CConfig config;
    const struct {
        const char* section;
        const char* key;
        std::string value;
    } refused[] = {
        {"A", "Key", "1\r\n[B]"}, {"A", "Key", "x\ny"},       {"A", "Key", std::string("a\0b", 3)},
        {"A", "K=ey", "1"},       {"A", "[Key]", "1"},        {"A]", "Key", "1"},
        {"[A", "Key", "1"},       {"A\n", "Key", "1"},        {"A", "Key\r", "1"},
    };
    for (const auto& c : refused) EXPECT_FALSE(config.SetValue(c.section, c.key, c.value)) << c.key;
    EXPECT_TRUE(config.SetValue("A", "Key", "a=b,[c]"));
    EXPECT_EQ(Value("A", "Key"), "a=b,[c]");
}
