// A writer killed in the middle of storing, then the spool recovery: no half
// message is visible, and every message acknowledged before the kill is there.
#include "mail/MailFileWriter.h"
#include "MailFixture.h"
#include "server/CServer.h"

#include <chrono>
#include <csignal>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kChunk = 16 * 1024;
constexpr int kChunks = 8;
constexpr char kTrailer[] = "\r\n.END.\r\n";

// Stores spool messages until killed, telling the parent each stored number.
[[noreturn]] void StoreUntilKilled(int report) {
    const std::string chunk(kChunk, 'x');
    for (;;) {
        MailFileWriter writer;
        if (!writer.Create("", true)) _exit(2);
        for (int i = 0; i < kChunks; ++i) writer.Write(chunk);
        writer.Write(kTrailer);
        if (!writer.Complete("inp")) _exit(3);
        const uint32_t number = writer.Number();
        if (write(report, &number, sizeof number) != sizeof number) _exit(4);
    }
}

class MailCrash : public MailFixture {};

TEST_F(MailCrash, KilledWriterLeavesOnlyWholeMessages) {
    const std::string whole = std::string(kChunk * kChunks, 'x') + kTrailer;
    for (int round = 0; round < 5; ++round) {
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeEnds[0]);
            StoreUntilKilled(pipeEnds[1]);
        }
        close(pipeEnds[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 37 * round));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;

        std::set<uint32_t> acknowledged;
        uint32_t number = 0;
        while (read(pipeEnds[0], &number, sizeof number) == sizeof number) acknowledged.insert(number);
        close(pipeEnds[0]);

        std::vector<int> spool;
        CServer::RecoverMailSpool(spool);
        std::set<uint32_t> present;
        for (const std::string& name : Names(Base())) {
            if (name == "User1") continue;
            ASSERT_EQ(std::filesystem::path(name).extension(), ".inp") << name;
            EXPECT_EQ(dir.Read("mail/" + name), whole) << name;
            present.insert(static_cast<uint32_t>(std::atoi(name.c_str() + 3)));
        }
        EXPECT_EQ(std::set<uint32_t>(spool.begin(), spool.end()), present);
        for (uint32_t stored : acknowledged) EXPECT_TRUE(present.count(stored)) << stored;
    }
}

TEST_F(MailCrash, RecoveryKeepsQueueAndSpoolRules) {
    Touch(Base() + "/Out_00001.inp", "claimed by a send job");
    Touch(Base() + "/In_00002.inp", "spooled");
    Touch(Base() + "/In_00003.tmp", "cut short");
    Touch(Base() + "/OUT_00004.TMP", "cut short");
    Touch(Base() + "/Uidl.tmp", "not a message");
    std::vector<int> spool;
    CServer::RecoverMailSpool(spool);
    EXPECT_EQ(spool, std::vector<int>{2});
    EXPECT_EQ(Names(Base()), (std::vector<std::string>{"In_00002.inp", "Out_00001.mai", "Uidl.tmp", "User1"}));
}

} // namespace
