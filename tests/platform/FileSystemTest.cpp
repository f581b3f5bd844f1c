/*
 * Exercises the file layer on a real file system, mostly in a temporary folder per test: path
 * conversion, opening and replacing files, named locks and a small store of numbers. Failures are
 * checked through the Windows error codes the calls hand back in err. The lock tests steer the
 * lock folder through IXTA_LOCK_DIR, which holds for the whole process, so they unset it when
 * done.
 */
#include "platform/FileSystem.h"
#include "platform/NamedMutex.h"
#include "platform/RegistryStore.h"
#include "platform/WinConstants.h"
#include "support/Eventually.h"
#include "support/LockWaiters.h"
#include "support/TempDir.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace platform;

TEST(Paths, BackslashesBecomeSlashesAndQuotesVanish) {
    EXPECT_EQ(NativePath("Messages\\logon.htm"), "Messages/logon.htm");
    EXPECT_EQ(NativePath("\"C:\\x\\y z\""), "C:/x/y z");
    EXPECT_EQ(StripQuotes("\"a\\b\""), "a\\b");
}

TEST(Paths, ProgramFolderIsTheExecutablesFolder) {
    std::string folder = ProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), '/');
    struct stat st{};
    // Holds only while the test program itself is built under the name platform_tests.
    EXPECT_EQ(stat((folder + "/platform_tests").c_str(), &st), 0);
}

// The steps build on each other: the file must be missing at first, is then created with abc, kept
// by OPEN_ALWAYS and emptied by CREATE_ALWAYS.
TEST(OpenFile, DispositionsBehaveAsOnWindows) {
    TempDir dir;
    uint32_t err = 0;
    std::string path = dir.File("a.txt");

    EXPECT_EQ(OpenFile(path, win::OPEN_EXISTING, win::GENERIC_READ, err), -1);
    EXPECT_EQ(err, win::ERROR_FILE_NOT_FOUND);
    // A missing folder on the way gives another error than a missing file in a folder that exists.
    EXPECT_EQ(OpenFile(dir.File("missing/a.txt"), win::OPEN_EXISTING, win::GENERIC_READ, err), -1);
    EXPECT_EQ(err, win::ERROR_PATH_NOT_FOUND);

    int fd = OpenFile(path, win::CREATE_NEW, win::GENERIC_WRITE, err);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    EXPECT_EQ(OpenFile(path, win::CREATE_NEW, win::GENERIC_WRITE, err), -1);
    EXPECT_EQ(err, win::ERROR_FILE_EXISTS);

    fd = OpenFile(path, win::OPEN_ALWAYS, win::GENERIC_READ | win::GENERIC_WRITE, err);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(dir.Read("a.txt"), "abc");

    fd = OpenFile(path, win::CREATE_ALWAYS, win::GENERIC_WRITE, err);
    ASSERT_GE(fd, 0);
    // Without this flag a program started by this process would inherit the open file.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    EXPECT_EQ(dir.Read("a.txt"), "");
}

TEST(OpenFile, FoldersAndFifosAreRefusedWithoutBlocking) {
    TempDir dir;
    uint32_t err = 0;
    EXPECT_EQ(OpenFile(dir.Path(), win::OPEN_EXISTING, win::GENERIC_READ, err), -1);
    EXPECT_EQ(err, win::ERROR_ACCESS_DENIED);
    // A plain open for reading waits until a writer comes, and none ever does here, so an open
    // that blocks would hang the test rather than fail it.
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    EXPECT_EQ(OpenFile(dir.File("fifo"), win::OPEN_EXISTING, win::GENERIC_READ, err), -1);
    EXPECT_EQ(err, win::ERROR_ACCESS_DENIED);
}

TEST(RenameNoReplace, NeverReplacesTheTarget) {
    TempDir dir;
    dir.Write("a", "A");
    dir.Write("b", "B");
    uint32_t err = 0;
    EXPECT_FALSE(RenameNoReplace(dir.File("a"), dir.File("b"), err));
    EXPECT_EQ(err, win::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(dir.Read("b"), "B");
    EXPECT_TRUE(RenameNoReplace(dir.File("a"), dir.File("c"), err));
    EXPECT_EQ(dir.Read("c"), "A");
}

TEST(ReplaceFileContents, ReplacesWholeAndKeepsMode) {
    TempDir dir;
    std::string path = dir.Write("Ixta.ini", "old contents");
    // Set to 0600 so that a replacement made with the usual default mode, such as 0644, would show
    // below.
    chmod(path.c_str(), 0600);
    uint32_t err = 0;
    ASSERT_TRUE(ReplaceFileContents(path, "new", err));
    EXPECT_EQ(dir.Read("Ixta.ini"), "new");
    struct stat st{};
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.Path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);

    EXPECT_FALSE(ReplaceFileContents(dir.File("no/such/folder"), "x", err));
    EXPECT_EQ(err, win::ERROR_PATH_NOT_FOUND);
}

TEST(NamedMutex, ExcludesTwoHoldersInOneProcess) {
    TempDir dir;
    setenv("IXTA_LOCK_DIR", dir.Path().c_str(), 1);
    NamedMutex first("TestLock"), second("TestLock");
    ASSERT_TRUE(first.Lock());
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        second.Lock();
        acquired = true;
        second.Unlock();
    });
    // The lock file's inode tells whose waiters to look for. Only once the other thread is seen
    // waiting does the check that it has not acquired the lock mean anything; before that it might
    // simply not have run yet.
    struct stat lockFile {};
    ASSERT_EQ(stat(NamedMutex::LockFilePath("TestLock").c_str(), &lockFile), 0);
    EXPECT_TRUE(Eventually([&] { return SomeoneWaitsToLock(lockFile.st_ino); }));
    EXPECT_FALSE(acquired);
    first.Unlock();
    other.join();
    EXPECT_TRUE(acquired);
    unsetenv("IXTA_LOCK_DIR");
}

TEST(NamedMutex, DefaultFolderBelowTheProgramIsThisAccountsAlone) {
    unsetenv("IXTA_LOCK_DIR");
    EXPECT_EQ(NamedMutex::LockFolder(), ProgramFolder() + "/Locks");
    NamedMutex mutex("DefaultFolderTest");
    ASSERT_TRUE(mutex.Lock());
    struct stat folder {}, file {};
    ASSERT_EQ(stat(NamedMutex::LockFolder().c_str(), &folder), 0);
    ASSERT_EQ(stat(NamedMutex::LockFilePath("DefaultFolderTest").c_str(), &file), 0);
    // The mask 077 covers all rights of group and others, so 0700 passes and 0750 does not.
    EXPECT_EQ(folder.st_mode & 077, 0u);
    EXPECT_EQ(file.st_mode & 077, 0u);
    mutex.Unlock();
}

// Whoever made the lock file first could hold it and keep the daemon from
// ever reading its settings.
TEST(NamedMutex, RefusesLockFilesItDoesNotOwn) {
    TempDir dir;
    setenv("IXTA_LOCK_DIR", dir.Path().c_str(), 1);
    // The link's target exists and belongs to this account, so it is the link itself that is
    // refused.
    symlink(dir.Write("target", "").c_str(), NamedMutex::LockFilePath("Linked").c_str());
    EXPECT_FALSE(NamedMutex("Linked").Lock());
    // Only root may give a file to another account, so other users skip this part.
    if (geteuid() == 0) {
        dir.Write("Ixta-Foreign.lock", "");
        ASSERT_EQ(chown(NamedMutex::LockFilePath("Foreign").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(NamedMutex("Foreign").Lock());
    }
    EXPECT_TRUE(NamedMutex("Own").Lock());
    unsetenv("IXTA_LOCK_DIR");
}

TEST(RegistryStore, KeepsDwordsAcrossInstances) {
    TempDir dir;
    RegistryStore store(dir.File("Registry.dat"));
    EXPECT_FALSE(store.GetDword("RasLock"));
    EXPECT_TRUE(store.SetDword("RasLock", 1));
    // Above 2147483647, so a value passed through a signed 32-bit number would not come back the
    // same.
    EXPECT_TRUE(store.SetDword("TimeSet", 4000000000u));
    RegistryStore again(dir.File("Registry.dat"));
    EXPECT_EQ(again.GetDword("RasLock"), 1u);
    EXPECT_EQ(again.GetDword("TimeSet"), 4000000000u);
    EXPECT_TRUE(again.DeleteValue("RasLock"));
    // The first instance sees a deletion made through the second, so it cannot be answering from
    // values it remembered.
    EXPECT_FALSE(store.GetDword("RasLock"));
}
