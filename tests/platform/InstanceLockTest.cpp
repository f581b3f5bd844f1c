// The program folder's instance lock: one holder at a time, the refusal
// names the holder, and a lock file that can't be trusted stops the start.
#include "platform/InstanceLock.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

using platform::InstanceLock;

TEST(InstanceLock, OneHolderPerFolderAndTheRefusalNamesIt) {
    TempDir folder;
    const std::string pid = std::to_string(getpid());
    std::string refusal;
    {
        InstanceLock first(folder.Path());
        ASSERT_TRUE(first.Take(refusal)) << refusal;
        EXPECT_EQ(folder.Read(InstanceLock::kFileName), pid + "\n");
        // Taking it again keeps it.
        EXPECT_TRUE(first.Take(refusal)) << refusal;

        InstanceLock second(folder.Path());
        EXPECT_FALSE(second.Take(refusal));
        EXPECT_EQ(refusal, "Ixtad already runs in " + folder.Path() + " (process " + pid +
                               ") and holds its files; this copy ends without opening them.");
    }
    // Let go with its holder.
    InstanceLock later(folder.Path());
    EXPECT_TRUE(later.Take(refusal)) << refusal;
}

TEST(InstanceLock, LockFileThatCantBeTrustedStopsTheStart) {
    TempDir folder;
    const std::string path = folder.File(InstanceLock::kFileName);
    ASSERT_EQ(symlink(folder.Write("elsewhere", "").c_str(), path.c_str()), 0);
    std::string refusal;
    EXPECT_FALSE(InstanceLock(folder.Path()).Take(refusal));
    EXPECT_NE(refusal.find("the lock file " + path + " is a symbolic link"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("so Ixtad does not start"), std::string::npos) << refusal;
}
