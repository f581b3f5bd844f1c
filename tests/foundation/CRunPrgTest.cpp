/*
 * Starts real programs through CRunPrg and checks what a caller sees of them: input and output,
 * exit codes, start errors, environment, working folder, arguments, and which processes survive
 * the runner. Many tests write a shell script into the fixture's temporary folder, start it, drain
 * it with CollectUntilEnd and only then ask for the exit code. A background start takes the same
 * path, but its failure may show only later, through StartFailed. The last tests check that open
 * descriptors and a processor binding do not pass to the child.
 */
#include "foundation/CRunPrg.h"
#include "platform/ProcessControl.h"
#include "platform/WinConstants.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Words = std::vector<const char*>;

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Bounds every wait for a child; reaching it fails the test instead of hanging.
constexpr int kMaxRounds = 30000;

// Reads the child's output until it has ended and everything is drained.
std::string CollectUntilEnd(CRunPrg& runner) {
    std::string output;
    char buffer[4096];
    for (int round = 0; round < kMaxRounds; ++round) {
        // Zero bytes only means that nothing is waiting right now, not that the output has ended,
        // which is why IsRunning is asked as well.
        uint32_t n = runner.ReadOutput(buffer, sizeof buffer);
        output.append(buffer, n);
        if (n > 0) continue;
        // The child may write its last bytes and end between the empty read above and this check.
        // Without reading again until nothing comes, those bytes would be missing from the result.
        if (!runner.IsRunning()) {
            while ((n = runner.ReadOutput(buffer, sizeof buffer)) > 0) output.append(buffer, n);
            return output;
        }
        Pause();
    }
    ADD_FAILURE() << "the child did not end";
    return output;
}

// Reads until the output holds a whole line, while the child keeps running.
std::string FirstLine(CRunPrg& runner) {
    std::string output;
    char buffer[256];
    for (int round = 0; round < kMaxRounds && output.find('\n') == std::string::npos; ++round) {
        uint32_t n = runner.ReadOutput(buffer, sizeof buffer);
        output.append(buffer, n);
        if (n == 0) Pause();
    }
    EXPECT_NE(output.find('\n'), std::string::npos) << "no line from the child";
    // Text read beyond the first newline is dropped, so a later read does not return it. If no
    // newline came, find gives npos and the whole output is returned.
    return output.substr(0, output.find('\n'));
}

// Neither running nor left as a zombie.
bool IsGone(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the process exists. An error other than
    // ESRCH, such as a missing permission, means that it still does.
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself contain blanks or a ')', so the last
    // one is searched for. In "12 (sleep) Z 1" the state letter follows two characters after it.
    // An empty line means the process went away before the file was read.
    auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

bool BecomesGone(pid_t pid) {
    for (int round = 0; round < kMaxRounds; ++round) {
        if (IsGone(pid)) return true;
        Pause();
    }
    return false;
}

// Resolves symbolic links, so that a folder reached through one compares equal to the path pwd
// prints. The path has to exist, otherwise canonical throws.
std::string RealPath(const std::string& path) { return std::filesystem::canonical(path).string(); }

// The temporary folder belongs to the fixture and so outlives the runners that are local to a test
// body.
class CRunPrgTest : public ::testing::Test {
protected:
    std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
        std::string path = dir.Write(name, "#!/bin/sh\n" + body + "\n");
        // chmod sets the mode exactly, whatever the umask; with 0644 the script stays but cannot
        // be executed.
        chmod(path.c_str(), mode);
        return path;
    }
    // A script that shows each of its arguments in brackets, one a line.
    std::string ArgumentPrinter(const std::string& name = "args.sh") {
        return Script(name, R"(for a in "$@"; do printf '[%s]\n' "$a"; done)");
    }
    // Adds the null pointer that ends the word list. Several tests pass the c_str() of a temporary
    // string, which dies at the end of their statement and thus before Start, so these pointers
    // must not be read after construction.
    std::unique_ptr<CRunPrg> Runner(Words words, const char* folder = nullptr) {
        words.push_back(nullptr);
        return std::make_unique<CRunPrg>(folder, words.data());
    }

    TempDir dir;
};

TEST_F(CRunPrgTest, InputComesBackThroughCatWithoutDeadlock) {
    // Over a megabyte is more than a pipe holds by default. cat stops reading once its own output
    // is full, so a WriteInput that simply blocked until all was taken would wait for cat while
    // cat waited for a reader.
    std::string large(1024 * 1024 + 17, '\0');
    // i * 7 alone repeats every 256 bytes; the added i / 251 shifts the pattern, so a lost or
    // exchanged piece changes the content.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
    for (const std::string& payload : {std::string(), std::string("one line\n"), large}) {
        CRunPrg runner(nullptr, std::vector<std::string>{"/bin/cat"});
        ASSERT_TRUE(runner.Start());
        EXPECT_EQ(runner.WriteInput(payload.data(), static_cast<uint32_t>(payload.size())), payload.size());
        // cat ends only when its input does; without this call CollectUntilEnd would use up its
        // rounds. A second close has nothing left to close and answers false.
        EXPECT_TRUE(runner.CloseInput());
        EXPECT_FALSE(runner.CloseInput());
        std::string output = CollectUntilEnd(runner);
        EXPECT_EQ(output.size(), payload.size());
        EXPECT_TRUE(output == payload);
        EXPECT_EQ(runner.GetExitCode(), 0u);
    }
}

TEST_F(CRunPrgTest, StandardOutputAndStandardErrorShareTheOutput) {
    auto runner = Runner({Script("both.sh", "echo out; echo err >&2; echo out again").c_str()});
    ASSERT_TRUE(runner->Start());
    // The order of the three lines holds only if both streams go into one pipe; two separate pipes
    // would not keep it.
    EXPECT_EQ(CollectUntilEnd(*runner), "out\nerr\nout again\n");
}

TEST_F(CRunPrgTest, ReportsTheExitCodeAndSignalsAs128PlusTheirNumber) {
    const struct {
        const char* body;
        uint32_t code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    // $$ is the shell's own process number, so the last two scripts kill themselves: SIGKILL gives
    // 128 + 9 = 137, SIGTERM 128 + 15 = 143.
    for (const auto& c : cases) {
        auto runner = Runner({Script("exit.sh", c.body).c_str()});
        ASSERT_TRUE(runner->Start()) << c.body;
        CollectUntilEnd(*runner);
        EXPECT_EQ(runner->GetExitCode(), c.code) << c.body;
    }
}

TEST_F(CRunPrgTest, ExitCodeIsStillActiveWhileTheChildRuns) {
    CRunPrg runner(nullptr, std::vector<std::string>{"/bin/cat"});
    EXPECT_EQ(runner.GetExitCode(), 0u);
    ASSERT_TRUE(runner.Start());
    EXPECT_TRUE(runner.IsRunning());
    EXPECT_EQ(runner.GetExitCode(), win::STILL_ACTIVE);
    char buffer[16];
    // cat has had no input and so has written nothing; the read must answer 0 at once instead of
    // waiting for output.
    EXPECT_EQ(runner.ReadOutput(buffer, sizeof buffer), 0u);
    runner.CloseInput();
    CollectUntilEnd(runner);
    EXPECT_EQ(runner.GetExitCode(), 0u);
    EXPECT_FALSE(runner.IsRunning());
}

TEST_F(CRunPrgTest, AddedVariablesTakeThePlaceOfTheDaemonsOwn) {
    setenv("IXTA_RUNPRG_KEPT", "daemon", 1);
    setenv("IXTA_RUNPRG_SHADOWED", "daemon", 1);
    CRunPrg runner(nullptr, std::vector<std::string>{"/usr/bin/env"});
    // The variable is removed after construction but before Start, and the child is still expected
    // to see it: the daemon's environment counts as it was when the runner was constructed.
    unsetenv("IXTA_RUNPRG_KEPT");
    CRunPrg::AddEnvironmentString("IXTA_RUNPRG_SHADOWED=added", &runner);
    CRunPrg::AddEnvironmentString("PATH=/ixta-nowhere", &runner);
    CRunPrg::AddEnvironmentString("IXTA_RUNPRG_NEW=first", &runner);
    CRunPrg::AddEnvironmentString("IXTA_RUNPRG_NEW=second", &runner);
    CRunPrg::AddEnvironmentString("IXTA_RUNPRG_EMPTY=", &runner);
    ASSERT_TRUE(runner.Start());

    std::istringstream lines(CollectUntilEnd(runner));
    // A multiset keeps repeated lines, so a variable handed over twice gives a count of 2 and
    // fails.
    std::multiset<std::string> seen;
    for (std::string line; std::getline(lines, line);) seen.insert(line);
    EXPECT_EQ(seen.count("IXTA_RUNPRG_KEPT=daemon"), 1u);
    EXPECT_EQ(seen.count("IXTA_RUNPRG_SHADOWED=added"), 1u);
    EXPECT_EQ(seen.count("IXTA_RUNPRG_SHADOWED=daemon"), 0u);
    EXPECT_EQ(seen.count("PATH=/ixta-nowhere"), 1u);
    EXPECT_EQ(seen.count("IXTA_RUNPRG_NEW=second"), 1u);
    EXPECT_EQ(seen.count("IXTA_RUNPRG_NEW=first"), 0u);
    EXPECT_EQ(seen.count("IXTA_RUNPRG_EMPTY="), 1u);
    size_t paths = 0;
    for (const auto& line : seen) paths += line.rfind("PATH=", 0) == 0;
    EXPECT_EQ(paths, 1u);
}

TEST_F(CRunPrgTest, RunsInTheWorkingFolderGivenWithQuotesAndBackslashes) {
    std::filesystem::create_directories(dir.File("work/sub"));
    std::string folder = "\"" + dir.Path() + "\\work\\sub\"";
    auto runner = Runner({"/bin/pwd"}, folder.c_str());
    ASSERT_TRUE(runner->Start());
    EXPECT_EQ(CollectUntilEnd(*runner), RealPath(dir.File("work/sub")) + "\n");

    auto withoutFolder = Runner({"/bin/pwd"});
    ASSERT_TRUE(withoutFolder->Start());
    EXPECT_EQ(CollectUntilEnd(*withoutFolder), RealPath(std::filesystem::current_path().string()) + "\n");
}

// A relative program path belongs to the daemon's folder, not to the child's.
TEST_F(CRunPrgTest, RelativeProgramPathIsTakenFromTheDaemonsFolder) {
    std::filesystem::create_directories(dir.File("tools"));
    std::filesystem::create_directories(dir.File("work"));
    Script("tools/where.sh", "pwd");
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    // Both paths are relative to the folder just entered. If the program were looked up after the
    // change into "work", it would be sought as work/tools/where.sh, which does not exist.
    auto runner = Runner({"tools\\where.sh"}, "work");
    bool started = runner->Start();
    // The current folder belongs to the whole process. It is restored before the assertion,
    // because a failing ASSERT leaves the function and later tests would run in the wrong folder.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(started) << runner->GetExitCode();
    EXPECT_EQ(CollectUntilEnd(*runner), RealPath(dir.File("work")) + "\n");
}

TEST_F(CRunPrgTest, AFailedStartReportsTheSystemErrorCode) {
    std::filesystem::create_directories(dir.File("folder"));
    std::string notExecutable = Script("plain.sh", "exit 0", 0644);
    // These 14 bytes have neither a "#!" line nor a known program header, so the system refuses to
    // execute the file although its mode allows it.
    std::string notAProgram = dir.Write("garbage.bin", std::string("\x01\x02\x03 no program", 14));
    chmod(notAProgram.c_str(), 0755);
    std::string cat = "/bin/cat";
    // Linux reports ENOENT both for a missing file and for a missing folder on the way to it,
    // while the first two cases expect different codes.
    const struct {
        std::string program;
        std::string folder;
        uint32_t code;
    } cases[] = {
        {dir.File("missing"), "", win::ERROR_FILE_NOT_FOUND},
        {dir.File("no/such/program"), "", win::ERROR_PATH_NOT_FOUND},
        {notExecutable, "", win::ERROR_ACCESS_DENIED},
        {dir.File("folder"), "", win::ERROR_ACCESS_DENIED},
        {notAProgram, "", win::ERROR_BAD_EXE_FORMAT},
        {cat, dir.File("no-such-folder"), win::ERROR_DIRECTORY},
        {"", "", win::ERROR_INVALID_PARAMETER},
    };
    // A start in the background fails either at once or once the spawner
    // has tried; the code is the same.
    for (const bool background : {false, true}) for (const auto& c : cases) {
        auto runner = Runner({c.program.c_str()}, c.folder.empty() ? nullptr : c.folder.c_str());
        if (!background) {
            EXPECT_FALSE(runner->Start()) << c.program;
        } else if (runner->StartInBackground()) {
            // A true result only means that the start was queued. The runner counts as running
            // until the attempt has been made, so the failure can be checked only after this wait.
            for (int round = 0; round < kMaxRounds && runner->IsRunning(); ++round) Pause();
            EXPECT_TRUE(runner->StartFailed()) << c.program;
        }
        EXPECT_EQ(runner->GetExitCode(), c.code) << c.program;
        EXPECT_FALSE(runner->IsRunning());
        // Asked again after IsRunning, to show that polling does not replace the start error.
        EXPECT_EQ(runner->GetExitCode(), c.code) << c.program;
        char buffer[8];
        EXPECT_EQ(runner->ReadOutput(buffer, sizeof buffer), 0u);
        EXPECT_EQ(runner->WriteInput("x", 1), 0u);
        EXPECT_FALSE(runner->CloseInput());
    }
}

TEST_F(CRunPrgTest, DeletingTheRunnerKillsTheChildAndWhatItStarted) {
    // The shell prints its own number ($$) and that of the background sleep ($!), then stays in
    // wait, so both processes are alive when the runner is deleted.
    auto runner = Runner({Script("tree.sh", "sleep 1000 & echo $$ $!; wait").c_str()});
    ASSERT_TRUE(runner->Start());
    std::istringstream pids(FirstLine(*runner));
    pid_t child = 0, grandchild = 0;
    pids >> child >> grandchild;
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(runner->IsRunning());

    runner.reset();
    // The child is reaped by then: no zombie left under its number.
    EXPECT_NE(kill(child, 0), 0);
    EXPECT_EQ(errno, ESRCH);
    // The grandchild is not a child of this process and cannot be waited for here; some other
    // process reaps it in its own time, hence the polling. If it survives, it is killed so that no
    // sleep is left behind.
    if (!BecomesGone(grandchild)) {
        ADD_FAILURE() << "the child's own child survived";
        kill(grandchild, SIGKILL);
    }
}

TEST_F(CRunPrgTest, InputQueuedWhileTheChildIsStartingReachesIt) {
    const std::string payload(200 * 1024 + 3, 'p');
    CRunPrg runner(nullptr, std::vector<std::string>{"/bin/cat"});
    ASSERT_TRUE(runner.StartInBackground());
    // The whole payload must be accepted although the child may not exist yet, and it exceeds the
    // usual 64 KiB of a pipe. The close that follows may take effect only after the queued bytes,
    // or cat would return less.
    EXPECT_EQ(runner.WriteInput(payload.data(), static_cast<uint32_t>(payload.size())), payload.size());
    EXPECT_TRUE(runner.CloseInput());
    EXPECT_TRUE(CollectUntilEnd(runner) == payload);
    EXPECT_FALSE(runner.StartFailed());
    EXPECT_EQ(runner.GetExitCode(), 0u);
}

TEST_F(CRunPrgTest, DeletingRunnersWhileTheirChildrenStartKillsAndReapsThem) {
    for (int i = 0; i < 16; ++i) {
        // The runner is destroyed at the end of each round, right after queueing, so its child may
        // not yet be started, be just starting or already be running.
        CRunPrg runner(nullptr, std::vector<std::string>{"/bin/sleep", "1000"});
        ASSERT_TRUE(runner.StartInBackground());
    }
    // The spawner takes its jobs in turn: once a later one has run, every
    // abandoned one before it has been dealt with.
    CRunPrg last(nullptr, std::vector<std::string>{"/bin/true"});
    ASSERT_TRUE(last.StartInBackground());
    CollectUntilEnd(last);
    EXPECT_FALSE(last.StartFailed());
    int status = 0;
    // Asks about any child of this process: 0 would mean that one is still running, a process
    // number that one had ended unreaped. Only -1 with ECHILD says that none is left, so the test
    // process must have no other children.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child was left running or unreaped";
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(CRunPrgTest, SeveralThreadsStartProgramsInTheBackgroundAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kEach = 6;
    // Each thread writes only to its own list, and the lists are read after the join, so no lock
    // is needed.
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures, this] {
            std::vector<std::unique_ptr<CRunPrg>> runners;
            for (int i = 0; i < kEach; ++i) {
                const std::string word = "run-" + std::to_string(t) + "-" + std::to_string(i);
                runners.push_back(std::make_unique<CRunPrg>(nullptr, std::vector<std::string>{"/bin/echo", word}));
                if (!runners.back()->StartInBackground()) failures[t].push_back(word + " not queued");
            }
            auto missing = std::make_unique<CRunPrg>(nullptr, std::vector<std::string>{dir.File("missing")});
            // If the start was queued, this waits until the attempt is over; if it was refused at
            // once, the error is already there. Both ways must end in the same answer below.
            if (missing->StartInBackground()) CollectUntilEnd(*missing);
            if (!missing->StartFailed() || missing->GetExitCode() != win::ERROR_FILE_NOT_FOUND)
                failures[t].push_back("missing program not reported");
            // Results are collected only after all programs of this thread have been queued, so
            // that the starts overlap.
            for (int i = 0; i < kEach; ++i) {
                const std::string word = "run-" + std::to_string(t) + "-" + std::to_string(i);
                if (CollectUntilEnd(*runners[i]) != word + "\n" || runners[i]->GetExitCode() != 0)
                    failures[t].push_back(word + " gave a wrong answer");
            }
        });
    for (auto& thread : threads) thread.join();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    for (const auto& list : failures) EXPECT_TRUE(list.empty()) << list.front();
}

TEST_F(CRunPrgTest, DeletingTheRunnerAfterTheEndKillsNothing) {
    // The sleep's output is redirected so that it does not hold the runner's pipe open after the
    // shell has ended.
    auto runner = Runner({Script("detach.sh", "sleep 1000 >/dev/null 2>&1 & echo $!").c_str()});
    ASSERT_TRUE(runner->Start());
    // Collecting also notices the end of the shell. From then on deleting the runner must leave
    // the remaining process alone, unlike deletion while the child runs.
    pid_t grandchild = std::atoi(CollectUntilEnd(*runner).c_str());
    ASSERT_GT(grandchild, 0);
    runner.reset();
    EXPECT_FALSE(IsGone(grandchild));
    kill(grandchild, SIGKILL);
}

TEST_F(CRunPrgTest, WritingToAChildThatStoppedReadingAnswersZero) {
    // The shell closes its input before it prints, so once the line has arrived no reader is left
    // on the pipe. exec then puts sleep in place of the shell, which keeps the child running with
    // its input closed.
    auto runner = Runner({Script("closer.sh", "exec 0<&-; echo closed; exec sleep 1000").c_str()});
    ASSERT_TRUE(runner->Start());
    EXPECT_EQ(FirstLine(*runner), "closed");
    // Without care this write would raise SIGPIPE and end the test program.
    EXPECT_EQ(runner->WriteInput("lost", 4), 0u);
    EXPECT_TRUE(runner->IsRunning());

    CRunPrg ended(nullptr, std::vector<std::string>{"/bin/true"});
    ASSERT_TRUE(ended.Start());
    std::string large(1024 * 1024, 'x');
    // The count is ignored because the program may end before, during or after the write. Only a
    // write after the end has been seen has a fixed answer, 0.
    ended.WriteInput(large.data(), static_cast<uint32_t>(large.size()));
    CollectUntilEnd(ended);
    EXPECT_EQ(ended.WriteInput("late", 4), 0u);
}

TEST_F(CRunPrgTest, CommandLineWordsArriveAsAWindowsProgramWouldSeeThem) {
    std::string printer = ArgumentPrinter();
    const struct {
        Words words;
        const char* expected;
    } cases[] = {
        {{}, ""},
        {{"plain", "two"}, "[plain]\n[two]\n"},
        {{"\"with blank\"", "x"}, "[with blank]\n[x]\n"},
        {{"unquoted blank"}, "[unquoted]\n[blank]\n"},
        {{"\"spans", "two words\""}, "[spans two words]\n"},
        {{"", "", "after empty"}, "[after]\n[empty]\n"},
        {{"\"\""}, "[]\n"},
        {{"a\"b c\"d"}, "[ab cd]\n"},
        {{R"(\"in quotes\")"}, "[\"in]\n[quotes\"]\n"},
        {{R"(C:\dir\file)", R"("C:\dir\\")"}, "[C:\\dir\\file]\n[C:\\dir\\]\n"},
        {{"$HOME", "*", "`id`", ";", "|"}, "[$HOME]\n[*]\n[`id`]\n[;]\n[|]\n"},
    };
    for (const auto& c : cases) {
        Words words{printer.c_str()};
        words.insert(words.end(), c.words.begin(), c.words.end());
        auto runner = Runner(words);
        ASSERT_TRUE(runner->Start());
        EXPECT_EQ(CollectUntilEnd(*runner), c.expected) << (c.words.empty() ? "" : c.words[0]);
    }
}

TEST_F(CRunPrgTest, AQuotedProgramPathWithBlanksIsStarted) {
    std::filesystem::create_directories(dir.File("with blank"));
    // Printing $0 shows the path under which the script was started: the quotes are gone and the
    // backslashes have become slashes.
    Script("with blank/args.sh", R"(printf '[%s]\n' "$0" "$@")");
    std::string quoted = "\"" + dir.Path() + "\\with blank\\args.sh\"";
    auto runner = Runner({quoted.c_str(), "one"});
    ASSERT_TRUE(runner->Start()) << runner->GetExitCode();
    EXPECT_EQ(CollectUntilEnd(*runner), "[" + dir.File("with blank/args.sh") + "]\n[one]\n");
}

TEST_F(CRunPrgTest, SeparateArgumentsArriveUnchanged) {
    const std::vector<std::string> arguments = {"a b", "\"quoted\"", "", "back\\slash\\\"", "$HOME", "*", "\t", "x\ny"};
    std::vector<std::string> argv{ArgumentPrinter()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // This constructor takes finished arguments, so nothing is split or unquoted: quotes, blanks
    // and the empty string must arrive as they are.
    CRunPrg runner(nullptr, argv);
    ASSERT_TRUE(runner.Start());
    std::string expected;
    for (const auto& a : arguments) expected += "[" + a + "]\n";
    EXPECT_EQ(CollectUntilEnd(runner), expected);
}

} // namespace

TEST_F(CRunPrgTest, NoDescriptorOfTheDaemonReachesTheChild) {
    // A descriptor opened without close-on-exec, as a careless library might.
    int leaky = open("/dev/null", O_RDONLY);
    // A number below 3 would mean that a standard stream of the test itself was closed, and the
    // check for extra descriptors would prove nothing.
    ASSERT_GE(leaky, 3);
    CRunPrg runner(nullptr, std::vector<std::string>{"/bin/ls", "-1", "/proc/self/fd"});
    ASSERT_TRUE(runner.Start());
    std::string listing = CollectUntilEnd(runner);
    close(leaky);
    std::istringstream lines(listing);
    std::vector<int> descriptors;
    for (std::string line; std::getline(lines, line);) descriptors.push_back(std::stoi(line));
    // Standard input, output and error, and the folder ls itself opened.
    EXPECT_LE(descriptors.size(), 4u) << listing;
    // Had the descriptor been inherited as 3, ls would have had to open the folder under a higher
    // number, and both checks would fail.
    for (int fd : descriptors) EXPECT_TRUE(fd <= 3) << listing;
}

namespace {

std::string AllowedProcessorsLine(const std::string& status) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Cpus_allowed_list:", 0) == 0) return line;
    return {};
}

int ThreadProcessorCount() {
    cpu_set_t own;
    CPU_ZERO(&own);
    // Process number 0 means the calling thread, so each worker sees its own binding and not that
    // of the main thread.
    sched_getaffinity(0, sizeof own, &own);
    return CPU_COUNT(&own);
}

} // namespace

// The daemon binds itself to one processor; the programs its workers start
// must not inherit that binding and queue behind the daemon there. Several
// bound threads start programs at once: each program reports the processors
// the process had before the binding, and each thread is back on its one
// processor after every start.
TEST_F(CRunPrgTest, ProgramsStartedByABoundDaemonRunOnTheProcessorsItHadBefore) {
    // With a single processor, a bound and an unbound program would report the same line.
    if (ThreadProcessorCount() < 2) GTEST_SKIP() << "needs two processors";
    // Read before any worker binds itself, so it shows the processors the programs are expected to
    // get back.
    std::ifstream ownStatus("/proc/self/status");
    std::stringstream own;
    own << ownStatus.rdbuf();
    const std::string expected = AllowedProcessorsLine(own.str());
    ASSERT_FALSE(expected.empty());

    constexpr int kThreads = 4, kStarts = 5;
    // One slot for each thread, created up front, so the threads write without a lock and nothing
    // is moved while they run.
    std::vector<std::vector<std::string>> seen(kThreads);
    std::vector<int> boundAfterStart(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A failed binding or start is not reported here; it leaves the counts short of
            // kStarts, and the checks after the join fail.
            if (!platform::BindToFirstProcessor()) return;
            for (int n = 0; n < kStarts; ++n) {
                // grep opens /proc/self/status itself, so the line it prints describes the child
                // and not the test process.
                CRunPrg runner(nullptr, std::vector<std::string>{"/bin/grep", "Cpus_allowed_list", "/proc/self/status"});
                if (!runner.Start()) continue;
                if (ThreadProcessorCount() == 1) ++boundAfterStart[t];
                seen[t].push_back(AllowedProcessorsLine(CollectUntilEnd(runner)));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(boundAfterStart[t], kStarts) << "thread " << t;
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kStarts)) << "thread " << t;
        for (const auto& line : seen[t]) EXPECT_EQ(line, expected) << "thread " << t;
    }
}
