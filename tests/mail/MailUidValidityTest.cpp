// UIDVALIDITY values of new indexes: reserved ahead in the store's
// "UidValidity.txt", so that a new index writes no file while the
// reservation holds, and never one twice: after a writer is killed, among
// several processes and threads at once, and at the top of the range.
#include "mail/CMailDatabase.h"
#include "MailFixture.h"
#include "platform/FileSystem.h"

#include <csignal>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t kTop = 4294967295u;

class MailUidValidity : public MailFixture {
protected:
    std::string File() const { return Base() + "/UidValidity.txt"; }
    uint64_t Recorded() { return std::stoull(dir.Read("mail/UidValidity.txt")); }
    // The UIDVALIDITY a new index of the mailbox `name` gets; 0 when none is made.
    uint32_t MakeIndex(const std::string& name) {
        std::filesystem::create_directories(Mailbox() + "/" + name);
        CMailDatabase db;
        return db.Open(Mailbox() + "/" + name + "/Mail3.db") ? db.GetUidValidity() : 0;
    }

    // A process of its own, as another daemon is, or this one after a
    // restart: it starts from this process's state, which has reserved
    // nothing in the fixture's store. It makes `count` indexes (0: until it
    // is killed), tells the parent each value once its index is made, and
    // ends without any clean-up.
    struct Child {
        pid_t pid;
        int values;
    };
    Child Start(const std::string& prefix, int count) {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(ends[0]);
            for (int n = 0; count == 0 || n < count; ++n) {
                const uint32_t value = MakeIndex(prefix + std::to_string(n));
                if (write(ends[1], &value, sizeof value) != sizeof value) _exit(2);
            }
            _exit(0);
        }
        close(ends[1]);
        return {pid, ends[0]};
    }
    // The values a child told, `wanted` of them (0: until it ends); a child still running is then killed.
    static std::vector<uint32_t> Values(Child child, size_t wanted = 0) {
        std::vector<uint32_t> values;
        uint32_t value = 0;
        while ((wanted == 0 || values.size() < wanted) && read(child.values, &value, sizeof value) == sizeof value)
            values.push_back(value);
        if (wanted != 0) kill(child.pid, SIGKILL);
        close(child.values);
        waitpid(child.pid, nullptr, 0);
        return values;
    }
};

// The first index reserves a stretch ahead; the next ones come from it
// and leave the file as it is.
TEST_F(MailUidValidity, NewIndexesWriteNoFileWhileTheReservationHolds) {
    const uint32_t first = MakeIndex("A");
    ASSERT_NE(first, 0u);
    const auto stamp = platform::StampOf(File());
    ASSERT_TRUE(stamp);
    EXPECT_GT(Recorded(), first);
    uint32_t last = first;
    for (const char* name : {"B", "C", "D", "E"}) {
        const uint32_t value = MakeIndex(name);
        EXPECT_GT(value, last) << name;
        EXPECT_LE(value, Recorded()) << name;
        last = value;
    }
    EXPECT_EQ(platform::StampOf(File()), stamp);
}

// A writer killed after it made indexes (a crashed daemon): the next
// process never hands out a value it had, though it had them from memory.
TEST_F(MailUidValidity, AValueGivenBeforeAKillIsNeverGivenAfterIt) {
    std::set<uint32_t> given;
    for (int round = 0; round < 3; ++round) {
        const std::vector<uint32_t> before = Values(Start("killed" + std::to_string(round) + "-", 0), 3);
        ASSERT_EQ(before.size(), 3u);
        const std::vector<uint32_t> after = Values(Start("after" + std::to_string(round) + "-", 2));
        ASSERT_EQ(after.size(), 2u);
        EXPECT_GT(after.front(), *std::max_element(before.begin(), before.end()));
        for (uint32_t value : before) EXPECT_TRUE(given.insert(value).second) << value;
        for (uint32_t value : after) EXPECT_TRUE(given.insert(value).second) << value;
    }
}

// Processes and threads making indexes in one store at once.
TEST_F(MailUidValidity, SeveralWritersAtOnceNeverShareAValue) {
    constexpr int kEach = 25;
    std::vector<Child> children;
    for (int n = 0; n < 3; ++n) children.push_back(Start("process" + std::to_string(n) + "-", kEach));
    std::vector<uint32_t> threadValues[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([this, t, &threadValues] {
            for (int n = 0; n < kEach; ++n)
                threadValues[t].push_back(MakeIndex("thread" + std::to_string(t) + "-" + std::to_string(n)));
        });
    for (std::thread& thread : threads) thread.join();
    std::vector<uint32_t> all;
    for (const Child& child : children) {
        const std::vector<uint32_t> values = Values(child);
        EXPECT_EQ(values.size(), static_cast<size_t>(kEach));
        all.insert(all.end(), values.begin(), values.end());
    }
    for (const auto& values : threadValues) all.insert(all.end(), values.begin(), values.end());
    EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
    EXPECT_EQ(std::set<uint32_t>(all.begin(), all.end()).size(), all.size());
}

// At the top of the range, or with a file that holds no number, no index
// is made rather than one with a value given before; the log names the
// file and what to do.
TEST_F(MailUidValidity, NoValueIsGivenTwiceAtTheTopOrFromADamagedFile) {
    const struct {
        const char* content;
        const char* logged;
    } cases[] = {
        {"4294967295\r\n", "has reached the highest UIDVALIDITY"},
        {"99999999999\r\n", "has reached the highest UIDVALIDITY"},
        {"12x45\r\n", "holds no UIDVALIDITY"},
        {"\r\n", "holds no UIDVALIDITY"},
    };
    for (const auto& one : cases) {
        dir.Write("mail/UidValidity.txt", one.content);
        EXPECT_EQ(MakeIndex(std::string("Refused") + std::to_string(&one - cases)), 0u) << one.content;
        const std::string log = ServerLog();
        EXPECT_NE(log.find("No new mailbox index made: " + File() + " " + one.logged), std::string::npos) << log;
        EXPECT_EQ(dir.Read("mail/UidValidity.txt"), one.content);
    }
    // One value left: a first index gets it, a second none. In a process
    // of its own, which is left at the top.
    dir.Write("mail/UidValidity.txt", std::to_string(kTop - 1) + "\r\n");
    EXPECT_EQ(Values(Start("Last", 2)), (std::vector<uint32_t>{kTop, 0}));
}

} // namespace
