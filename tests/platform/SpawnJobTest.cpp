#include "platform/SpawnJob.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::SpawnJob;

namespace {

std::shared_ptr<SpawnJob> Job(const std::string& program) {
    int output[2];
    EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
    close(output[0]);
    return std::make_shared<SpawnJob>(program, std::vector<std::string>{program}, std::vector<std::string>{}, "",
                                      platform::UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)),
                                      platform::UniqueFd(output[1]));
}

} // namespace

// A burst of clients that left while their programs waited for the spawner:
// none of those programs is executed. The program's file is watched, so a
// child started and killed at once still shows.
TEST(SpawnJobTest, JobsAbandonedWhileTheyWaitAreNeverStarted) {
    TempDir dir;
    const std::string program = dir.File("abandoned");
    std::filesystem::copy_file("/bin/true", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    platform::UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch);
    ASSERT_GE(inotify_add_watch(watch.get(), program.c_str(), IN_OPEN), 0);

    for (int i = 0; i < 8; ++i) {
        auto job = Job(program);
        // Its owner has gone before the spawner reaches it.
        job->Abandon();
        ASSERT_TRUE(SpawnJob::Post(job));
    }
    // The spawner takes its jobs in turn: once a later one is settled, the
    // abandoned ones before it have been dealt with.
    auto last = Job("/bin/true");
    ASSERT_TRUE(SpawnJob::Post(last));
    pollfd ready{last->ReadyHandle(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 30000), 1);
    SpawnJob::Result result;
    ASSERT_TRUE(last->Collect(result));
    ASSERT_EQ(result.error, 0);
    int status = 0;
    EXPECT_EQ(waitpid(result.pid, &status, 0), result.pid);

    char events[4096];
    EXPECT_LE(read(watch.get(), events, sizeof events), 0) << "an abandoned job's program was executed";
}
