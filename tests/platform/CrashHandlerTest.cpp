/*
 * Checks the crash handler from outside: each death test forks a child that installs the handler
 * on the test's temporary folder and then crashes. The parent sees how the child died and, where a
 * dump is expected, reads it back from that folder. The file is the way back, since nothing the
 * child changes in memory reaches the parent.
 */
#include "platform/CrashHandler.h"
#include "support/TempDir.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>

namespace {

// Called inside the child only, so the test process keeps its own limit.
void NoCoreFile() {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// Volatile, so the compiler cannot see the bad address and drop or rearrange the write. The value
// 16 is what the dump must show as 0x10.
volatile uintptr_t g_BadAddress = 16;
volatile bool g_KeepGoing = true;

[[gnu::noinline]] void WriteThroughNull() { *reinterpret_cast<volatile int*>(g_BadAddress) = 1; }

// Each call holds at least 1024 bytes, and reading pad after the inner call returns keeps the
// recursion from becoming a loop that uses no stack.
[[gnu::noinline]] int Recurse(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    return (g_KeepGoing ? Recurse(depth + 1) : 0) + pad[0];
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

} // namespace

class CrashHandlerTest : public ::testing::Test {
protected:
    // The child is a fork, so it writes into this test's folder.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    std::string Dump() const { return dir.Read("Ixtad.dmp"); }
    TempDir dir;
};

TEST_F(CrashHandlerTest, FaultWritesTheDumpAndTheProcessStillDiesOfIt) {
    EXPECT_EXIT(
        {
            NoCoreFile();
            platform::InstallCrashHandler("Ixtad", dir.Path());
            WriteThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    std::string dump = Dump();
    EXPECT_NE(dump.find("Signal: 11 (SIGSEGV)"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Fault address: 0x0000000000000010"), std::string::npos);
    EXPECT_NE(dump.find("Registers:"), std::string::npos);
    EXPECT_NE(dump.find("Backtrace:"), std::string::npos);
    EXPECT_NE(dump.find("Memory map:"), std::string::npos);
    EXPECT_NE(dump.find("[stack]"), std::string::npos) << "the memory map is copied";
}

TEST_F(CrashHandlerTest, AbortAndStackOverflowOnAnotherThreadAreWrittenToo) {
    EXPECT_EXIT(
        {
            NoCoreFile();
            platform::InstallCrashHandler("Ixtad", dir.Path());
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_NE(Dump().find("(SIGABRT)"), std::string::npos);
    // With the first dump gone, what is read below can only come from the second child.
    std::filesystem::remove(dir.File("Ixtad.dmp"));

    EXPECT_EXIT(
        {
            NoCoreFile();
            platform::InstallCrashHandler("Ixtad", dir.Path());
            std::thread([] {
                // A handler cannot run on a stack that is used up, and an alternate signal stack
                // belongs to a single thread, so this must run on the crashing thread before the
                // overflow.
                platform::PrepareCrashStack();
                Recurse(0);
            }).join();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_NE(Dump().find("(SIGSEGV)"), std::string::npos);
}

TEST_F(CrashHandlerTest, TwoThreadsCrashingAtOnceLeaveOneDump) {
    EXPECT_EXIT(
        {
            NoCoreFile();
            platform::InstallCrashHandler("Ixtad", dir.Path());
            std::thread first([] {
                platform::PrepareCrashStack();
                WriteThroughNull();
            });
            std::thread second([] {
                platform::PrepareCrashStack();
                WriteThroughNull();
            });
            first.join();
            second.join();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EQ(Count(Dump(), "Signal: "), 1u);
}

TEST_F(CrashHandlerTest, DumpThatCannotBeCreatedIsReportedWithItsName) {
    // A folder under the dump's name makes creating the file fail. The child must still die of the
    // signal, with the message on stderr.
    std::filesystem::create_directory(dir.File("Ixtad.dmp"));
    EXPECT_EXIT(
        {
            NoCoreFile();
            platform::InstallCrashHandler("Ixtad", dir.Path());
            WriteThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "Failed to create dump file '.*/Ixtad.dmp' \\(error 5\\)");
}
