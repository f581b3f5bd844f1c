#include "foundation/CLogFile.h"

#include "foundation/CConfig.h"
#include "foundation/IxtaIniPolicy.h"
#include "foundation/StepActivity.h"
#include "platform/NamedMutex.h"
#include "support/FileTime.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPrefixLength = sizeof("Tue, 05.03.2013 14:07:09 : ") - 1;

// Collects what a listener is shown.
struct Seen {
    static bool Listener(void* user, const char* text) {
        static_cast<Seen*>(user)->lines.emplace_back(text);
        return true;
    }
    std::vector<std::string> lines;
};

// A writer on a temporary working folder with its own "Ixta.ini".
class LogFolder : public ::testing::Test {
protected:
    LogFolder() {
        std::filesystem::create_directory(dir.File("Logfiles"));
        CConfig(dir.File("Ixta.ini").c_str()); // missing until Configure
    }
    ~LogFolder() override { CConfig("Ixta.ini"); }

    // Written once per test, before the first line.
    void Configure(const std::string& logfilesSection) {
        dir.Write("Ixta.ini", "[LOGFILES]\r\n" + logfilesSection);
    }
    std::string Log(const std::string& name) const { return dir.Read("Logfiles/" + name); }
    bool Exists(const std::string& name) const { return std::filesystem::exists(dir.File("Logfiles/" + name)); }
    std::vector<std::string> Lines(const std::string& name) const {
        std::vector<std::string> lines;
        std::string content = Log(name);
        for (size_t start = 0; start < content.size();) {
            size_t end = content.find("\r\n", start);
            lines.push_back(content.substr(start, end - start));
            start = end + 2;
        }
        return lines;
    }

    TempDir dir;
    CLogFile log{dir.Path() + "/"};
};

std::string LocalStamp(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[80];
    std::strftime(text, sizeof text, "%a, %d.%m.%Y %H:%M:%S : ", &local); // "C" locale: English names
    return text;
}

} // namespace

TEST_F(LogFolder, PrefixAndLineEndRules) {
    struct Case {
        bool raw;
        std::string text;
        std::string written; // after the prefix, if any
    };
    const Case cases[] = {
        {false, "plain", "plain\r\n"},
        {false, "a\nb", "a\nb"},
        {false, "ends\r\n", "ends\r\n"},
        {false, "cr\ronly", "cr\ronly\r\n"},
        {true, "access line\r\n", "access line\r\n"},
        {true, "raw", "raw\r\n"},
        {true, "mid\nline", "mid\nline"},
    };
    std::time_t before = std::time(nullptr);
    for (size_t i = 0; i < std::size(cases); ++i)
        log.AddLine("case" + std::to_string(i) + ".log", cases[i].text, cases[i].raw);
    log.FlushAndStop();
    std::time_t after = std::time(nullptr);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        std::string content = Log("case" + std::to_string(i) + ".log");
        if (c.raw) {
            EXPECT_EQ(content, c.written) << i;
            continue;
        }
        ASSERT_GT(content.size(), kPrefixLength) << i;
        std::string prefix = content.substr(0, kPrefixLength);
        bool stampInRange = false;
        for (std::time_t t = before; t <= after; ++t) stampInRange |= prefix == LocalStamp(t);
        EXPECT_TRUE(stampInRange) << prefix;
        EXPECT_EQ(content.substr(kPrefixLength), c.written) << i;
    }
}

TEST_F(LogFolder, SizeRuleByFileName) {
    Configure("Http.log=-1\r\nhttp_error.log=-1\r\ndebug.log=-1\r\nImapRaw.log=-1\r\nFetchRaw.log=-1\r\nNeg.log=-5\r\nBig.log=4194304\r\n"
              "Twice.log=-1\r\nTWICE.log=64\r\n");
    struct Case {
        const char* name;
        bool written;
    };
    const Case cases[] = {
        {"Http.log", false},
        {"Http_Error.log", false}, // keys ignore letter case
        {"Debug.log", false},      // the trace of debug mode obeys its limit like any log,
        {"debug.log", false},      // whichever way it is spelled
        {"ImapRaw.log", false},    // raw traces obey their limits like any log:
        {"FetchRaw.log", false},   // a client's bytes must not fill the disk
        {"Neg.log", true}, // a limit far beyond any real file
        {"Big.log", true}, // 4 GB, not wrapped to nothing
        {"Twice.log", false}, // the first line of a name answers
        {"Server.log", true},
    };
    // What a caller may leave unformatted: the lines no file keeps ...
    for (const auto& c : cases) EXPECT_EQ(log.IsRecorded(c.name), c.written) << c.name;
    // The console prints its copy of a file whatever the file's limit.
    log.SetConsoleCopy("Http.log");
    EXPECT_TRUE(log.IsRecorded("Http.log"));
    log.SetConsoleCopy("");
    Seen seen;
    log.AddListener(&Seen::Listener, &seen);
    // ... while nobody listens.
    for (const auto& c : cases) EXPECT_TRUE(log.IsRecorded(c.name)) << c.name;
    for (const auto& c : cases) log.AddLine(c.name, std::string("line for ") + c.name);
    log.AddLine("Neg.log", std::string(3000, 'n'), true);
    log.AddLine("Big.log", std::string(3000, 'b'), true);
    log.FlushAndStop();

    std::vector<std::string> expectedSeen;
    for (const auto& c : cases) {
        EXPECT_EQ(Exists(c.name), c.written) << c.name;
        expectedSeen.push_back(std::string("line for ") + c.name);
    }
    expectedSeen.push_back(std::string(3000, 'n'));
    expectedSeen.push_back(std::string(3000, 'b'));
    EXPECT_EQ(seen.lines, expectedSeen); // listeners see every line, written or not
    for (const char* kept : {"Neg.log", "Big.log"})
        EXPECT_EQ(Log(kept).size(), kPrefixLength + std::string("line for ").size() + strlen(kept) + 2 + 3002) << kept;
}

// A thread keeps the limits it read until the settings change: a change of
// [LOGFILES] counts from the next line, as a read of the settings would see
// it, and also in a run of steps that has asked before.
TEST_F(LogFolder, ALimitChangedInTheSettingsCountsFromTheNextLine) {
    Configure("Http.log=-1\r\n");
    EXPECT_FALSE(log.IsRecorded("Http.log"));
    EXPECT_TRUE(log.IsRecorded("Server.log"));
    dir.Write("Ixta.ini", "[LOGFILES]\r\nServer.log=-1\r\n");
    ASSERT_TRUE(SetModificationTime(dir.File("Ixta.ini"), 1'000'000'001));
    EXPECT_TRUE(log.IsRecorded("Http.log"));
    EXPECT_FALSE(log.IsRecorded("Server.log"));

    StepActivity step;
    StepActivity::Scope scope(step);
    step.BeginStep();
    EXPECT_TRUE(log.IsRecorded("Http.log"));
    ASSERT_TRUE(CConfig().SetValue("LOGFILES", "Http.log", "-1"));
    EXPECT_FALSE(log.IsRecorded("Http.log")) << "an own change, same run";
    dir.Write("Ixta.ini", "[LOGFILES]\r\nHttp.log=1\r\n");
    ASSERT_TRUE(SetModificationTime(dir.File("Ixta.ini"), 1'000'000'002));
    step.BeginStep();
    EXPECT_TRUE(log.IsRecorded("Http.log")) << "another writer's save, next run";
    const std::string line = std::string(399, 'h') + "\n";
    for (int i = 0; i < 3; ++i) log.AddLine("Http.log", line, true);
    log.FlushAndStop();
    EXPECT_EQ(Log("Http.log"), line + line) << "trimmed to the new limit";
}

// Raw lines with their own LF are written byte for byte, so the layout of the
// file is exact. Each case is one write to a file as it lies on the disk: a
// write that takes the file past its limit leaves the newest whole lines of
// the file and the write together, at most nine tenths of the limit.
TEST_F(LogFolder, TrimKeepsTheNewestWholeLinesWellBelowTheLimit) {
    Configure("One.log=1\r\nFlood.log=1\r\nLowered.log=1\r\nAtStart.log=1\r\nFull.log=1\r\nNoStart.log=1\r\n"
              "Zero.log=0\r\n");
    // Numbered CR LF lines of Latin-1 text, `length` bytes each.
    auto lines = [](int first, int count, size_t length) {
        std::string text;
        for (int i = first; i < first + count; ++i) {
            std::string line = "Zeile " + std::to_string(i) + " \xe9";
            text += line + std::string(length - line.size() - 2, '.') + "\r\n";
        }
        return text;
    };
    struct Case {
        std::string name;
        std::string before; // the file as it lies on the disk
        std::string added;  // one write
        std::string after;
    };
    const Case cases[] = {
        // 1,100 bytes: the newest 922 bytes begin inside line 1.
        {"One.log", lines(0, 10, 100), lines(10, 1, 100), lines(2, 9, 100)},
        // Far more than the limit in one write: the file does not stay over it.
        {"Flood.log", "", lines(0, 100, 100), lines(91, 9, 100)},
        // A file far over a limit that was lowered comes back in one write.
        {"Lowered.log", lines(0, 500, 100), lines(500, 1, 100), lines(492, 9, 100)},
        // A line starts exactly where the newest 922 bytes begin.
        {"AtStart.log", lines(0, 1, 178), lines(1, 2, 461), lines(1, 2, 461)},
        // Exactly at the limit: nothing is cut.
        {"Full.log", lines(0, 10, 100), lines(10, 1, 24), lines(0, 10, 100) + lines(10, 1, 24)},
        // No line starts among the newest 922 bytes: nothing of them stays.
        {"NoStart.log", lines(0, 1, 100), lines(1, 1, 1000), ""},
        // A missing key and 0 both mean 64 KB: 65,600 bytes keep the newest 58,983 at most.
        {"Server.log", lines(0, 655, 100), lines(655, 1, 100), lines(67, 589, 100)},
        {"Zero.log", lines(0, 655, 100), lines(655, 1, 100), lines(67, 589, 100)},
    };
    for (const auto& c : cases) {
        if (!c.before.empty()) dir.Write("Logfiles/" + c.name, c.before);
        log.AddLine(c.name, c.added, true);
        log.FlushAndStop();
        const std::string after = Log(c.name);
        EXPECT_EQ(after.size(), c.after.size()) << c.name;
        EXPECT_TRUE(after == c.after) << c.name << " begins: " << after.substr(0, 40);
    }
}

// The writer waits in a limit read while another program holds the
// configuration file's lock (as a page save or ixta-ini does): what does not
// fit the queue then is left out, and "Server.log" says how much.
TEST_F(LogFolder, AFullQueueLeavesLinesOutAndSaysHowMany) {
    Configure("Flood.log=100000\r\n");
    log.AddLine("Flood.log", "before", true);
    log.FlushAndStop();
    constexpr int kQueued = 60000; // 6 MB of text, more than the queue holds
    auto line = [](int i) { return std::to_string(i) + std::string(90, '.'); };
    {
        platform::NamedMutex configLock(kIxtaIniPolicy.mutexName);
        ASSERT_TRUE(configLock.Lock());
        dir.Write("Ixta.ini", "[LOGFILES]\r\nFlood.log=1000000\r\n"); // a new size: read again at the next line
        for (int i = 0; i < kQueued; ++i) log.AddLine("Flood.log", line(i), true);
        configLock.Unlock();
    }
    log.FlushAndStop();

    const std::vector<std::string> written = Lines("Flood.log");
    ASSERT_GT(written.size(), 1u);
    EXPECT_EQ(written.front(), "before");
    // Whole lines in their order; those that found the queue full are missing.
    int next = 0;
    for (size_t k = 1; k < written.size(); ++k) {
        const int i = std::stoi(written[k]);
        ASSERT_GE(i, next) << written[k];
        ASSERT_EQ(written[k], line(i));
        next = i + 1;
    }
    const int leftOut = kQueued - static_cast<int>(written.size() - 1);
    EXPECT_GT(leftOut, 0);
    // Each time the writer catches up it says how many it missed since the last time.
    const std::string report = Log("Server.log");
    const std::regex reportLine(" : Log writer behind: (\\d+) lines for \"Flood\\.log\" left out\r\n");
    int reported = 0;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), reportLine); it != std::sregex_iterator(); ++it)
        reported += std::stoi((*it)[1]);
    EXPECT_EQ(reported, leftOut) << report;
}

TEST_F(LogFolder, ListenersInRegistrationOrderAndRemoval) {
    std::vector<std::string> calls;
    struct Tagged {
        std::vector<std::string>* calls;
        std::string tag;
        static bool Listener(void* user, const char* text) {
            auto* self = static_cast<Tagged*>(user);
            self->calls->push_back(self->tag + text);
            return false;
        }
    };
    Tagged a{&calls, "a:"}, b{&calls, "b:"}, never{&calls, "n:"};
    log.AddListener(&Tagged::Listener, &a);
    log.AddListener(&Tagged::Listener, &b);
    log.RemoveListener(&never); // not registered: nothing changes
    log.AddLine("Server.log", "one");
    log.FlushAndStop();
    log.RemoveListener(&a);
    log.AddLine("Server.log", "two");
    log.FlushAndStop();
    EXPECT_EQ(calls, (std::vector<std::string>{"a:one", "b:one", "b:two"}));
}

TEST_F(LogFolder, LinesFromSeveralThreadsKeepQueueOrder) {
    Seen seen;
    log.AddListener(&Seen::Listener, &seen);
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) log.AddLine("Order.log", std::to_string(t) + " " + std::to_string(i), true);
        });
    for (auto& th : threads) th.join();
    log.FlushAndStop();

    std::vector<std::string> written = Lines("Order.log");
    ASSERT_EQ(written.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(written, seen.lines); // the file gets the queue's order
    std::map<int, int> next;
    for (const auto& l : written) {
        int t = std::stoi(l), i = std::stoi(l.substr(l.find(' ') + 1));
        EXPECT_EQ(i, next[t]++) << l; // and every thread's lines in its own order
    }
}

// Another program (logrotate) may move or remove a log file while the writer
// runs: the next lines go to a new file of that name, none to the old one.
TEST_F(LogFolder, AFileMovedOrRemovedIsMadeAgainByTheNextLines) {
    // Waits for the running writer, without stopping it, to have written `text`.
    auto writtenBy = [&](const std::string& text) {
        for (int i = 0; i < 2000 && Log("Server.log") != text; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Log("Server.log");
    };
    log.AddLine("Server.log", "first", true);
    ASSERT_EQ(writtenBy("first\r\n"), "first\r\n");
    std::filesystem::rename(dir.File("Logfiles/Server.log"), dir.File("Logfiles/Server.log.1"));
    log.AddLine("Server.log", "second", true);
    ASSERT_EQ(writtenBy("second\r\n"), "second\r\n");
    std::filesystem::remove(dir.File("Logfiles/Server.log"));
    log.AddLine("Server.log", "third", true);
    ASSERT_EQ(writtenBy("third\r\n"), "third\r\n");
    // Replaced by another file under the same name: the lines follow the name.
    dir.Write("Logfiles/new", "other\r\n");
    std::filesystem::rename(dir.File("Logfiles/new"), dir.File("Logfiles/Server.log"));
    log.AddLine("Server.log", "fourth", true);
    ASSERT_EQ(writtenBy("other\r\nfourth\r\n"), "other\r\nfourth\r\n");
    // Emptied in place: the next line starts the file, with no hole before it.
    std::filesystem::resize_file(dir.File("Logfiles/Server.log"), 0);
    log.AddLine("Server.log", "fifth", true);
    log.FlushAndStop();
    EXPECT_EQ(Log("Server.log"), "fifth\r\n");
    EXPECT_EQ(Log("Server.log.1"), "first\r\n");
}

TEST_F(LogFolder, AddLineAfterFlushAndStopStartsANewWriter) {
    log.AddLine("Server.log", "first pass", true);
    log.FlushAndStop();
    EXPECT_EQ(Log("Server.log"), "first pass\r\n");
    log.FlushAndStop(); // nothing queued, no writer: returns at once
    log.AddLine("Server.log", "second pass", true);
    log.FlushAndStop();
    EXPECT_EQ(Log("Server.log"), "first pass\r\nsecond pass\r\n");
}

// A failure while a line is handled ends the writer thread. The lines queued
// behind it must still be written by FlushAndStop or the destructor, which must
// not wait for a writer that is gone.
TEST(LogWriterFailure, DeadWriterIsReplaced) {
    for (bool byDestructor : {false, true}) {
        TempDir dir;
        std::filesystem::create_directory(dir.File("Logfiles"));
        CConfig(dir.File("Ixta.ini").c_str());
        {
            struct Saboteur {
                CLogFile* log = nullptr;
                static bool Listener(void* user, const char* text) {
                    if (std::string(text) != "boom") return true;
                    // Queued while the writer still runs; no line comes after it.
                    static_cast<Saboteur*>(user)->log->AddLine("Server.log", "after", true);
                    throw std::runtime_error("listener failed");
                }
            } saboteur;
            CLogFile log(dir.Path() + "/");
            saboteur.log = &log;
            log.AddListener(&Saboteur::Listener, &saboteur);
            log.AddLine("Server.log", "before", true);
            log.AddLine("Server.log", "boom", true);
            if (!byDestructor) {
                log.FlushAndStop();
                EXPECT_EQ(dir.Read("Logfiles/Server.log"), "before\r\nafter\r\n");
            }
        }
        EXPECT_EQ(dir.Read("Logfiles/Server.log"), "before\r\nafter\r\n") << byDestructor;
        CConfig("Ixta.ini");
    }
}

TEST_F(LogFolder, FormattingVariantsKeepClientTextOnOneLine) {
    const char* forged = "bob\r\nTue, 05.03.2013 14:07:09 : admin logged in";
    struct Case {
        std::string file;
        std::function<void(CLogFile&)> add;
        std::string written; // after the prefix
    };
    char pointer[32];
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<const void*>(&pointer));
    const Case cases[] = {
        {"Text.log", [&](CLogFile& l) { l.AddLineText("Text.log", "User %s failed", forged); },
         "User bob  Tue, 05.03.2013 14:07:09 : admin logged in failed\r\n"},
        {"IntText.log", [&](CLogFile& l) { l.AddLineIntText("IntText.log", "%i: '%s'", 7, "a\nb\rc"); },
         "7: 'a b c'\r\n"},
        {"Int.log", [](CLogFile& l) { l.AddLineInt("Int.log", "Imap-Modul in State: %i", -3); },
         "Imap-Modul in State: -3\r\n"},
        // The format's own line break stays (and so no line end is added).
        {"Format.log", [](CLogFile& l) { l.AddLineText("Format.log", "head\r\nvalue %s", "x\ny"); },
         "head\r\nvalue x y"},
        // Protocol traces show the bytes as they came.
        {"ConnRaw.log", [&](CLogFile& l) { l.AddConnectionLine("ConnRaw.log", "A1 OK\r\n", &pointer); },
         std::string(pointer) + ":A1 OK\r\n"},
    };
    for (const auto& c : cases) c.add(log);
    log.FlushAndStop();
    for (const auto& c : cases) {
        std::string content = Log(c.file);
        ASSERT_GT(content.size(), kPrefixLength) << c.file;
        EXPECT_EQ(content.substr(kPrefixLength), c.written) << c.file;
    }
}

namespace {

struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() { g_LogFile.AddLine("Server.log", "from a static destructor", true); }
};

} // namespace

// At process exit the global writer still writes what is queued, including a
// line that a static object logs while it is destroyed.
TEST(GlobalLogFile, WritesQueuedLinesAtProcessExit) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("Logfiles"));
    EXPECT_EXIT(
        {
            std::filesystem::current_path(dir.Path()); // only the child process moves
            CConfig(dir.File("Ixta.ini").c_str());
            static LogsWhenDestroyed late;
            // More than the writer can finish while the process winds down by itself.
            for (int i = 0; i < 3000; ++i) g_LogFile.AddLine("Server.log", "queued before exit", true);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::string expected;
    for (int i = 0; i < 3000; ++i) expected += "queued before exit\r\n";
    EXPECT_EQ(dir.Read("Logfiles/Server.log"), expected + "from a static destructor\r\n");
}

// A console daemon's user sees the server's own lines where they look.
TEST_F(LogFolder, LinesOfTheConsoleFileAreShownOnStandardOutputToo) {
    Configure("Server.log=-1\r\n");
    log.SetConsoleCopy("Server.log");
    testing::internal::CaptureStdout();
    log.AddLine("Server.log", "port failed");
    log.AddLine("Http.log", "a request");
    log.FlushAndStop();
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_NE(shown.find(" : port failed"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("a request"), std::string::npos) << shown;
    EXPECT_FALSE(Exists("Server.log")) << "a file switched off is still not written";
}

// A line queued by another thread while a stop waits starts a new writer;
// the stop must still end (the daemon's teardown stops while threads log).
TEST_F(LogFolder, StopEndsWhileAnotherThreadKeepsLogging) {
    Configure("");
    std::atomic<bool> done{false};
    std::atomic<int> queued{0};
    std::thread other([&] {
        for (; !done; ++queued) {
            log.AddLine("Server.log", "busy");
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    while (queued < 1000) log.FlushAndStop();
    done = true;
    other.join();
    log.FlushAndStop();
    EXPECT_FALSE(Lines("Server.log").empty());
}

// A thread that never stops logging can't hold up a stop: the stop writes
// what was queued before it and ends.
TEST_F(LogFolder, StopEndsWhileAnotherThreadFloods) {
    Configure("");
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done) log.AddLine("Flood.log", "flood");
    });
    log.AddLine("Server.log", "before the stop", true);
    log.FlushAndStop();
    done = true;
    other.join();
    log.FlushAndStop();
    EXPECT_NE(Log("Server.log").find("before the stop\r\n"), std::string::npos);
}
