#include "foundation/LogFileHandles.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Descriptors this process holds now.
size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

void Append(CStdFile* file, const std::string& text) {
    ASSERT_NE(file, nullptr);
    file->Seek(0, win::FILE_END);
    file->Write(text.data(), static_cast<int32_t>(text.size()));
}

} // namespace

// A file is opened once and written again and again; a path that names
// another file (renamed, removed, replaced) is opened anew.
TEST(LogFileHandles, KeepsAFileOpenUntilItsPathNamesAnotherFile) {
    TempDir dir;
    const std::string path = dir.File("Http.log");
    LogFileHandles files;
    CStdFile* first = files.Open(path);
    Append(first, "a\n");
    const size_t descriptors = OpenDescriptors();
    EXPECT_EQ(files.Open(path), first);
    Append(first, "b\n");
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(dir.Read("Http.log"), "a\nb\n");

    std::filesystem::rename(path, dir.File("Http.log.1"));
    Append(files.Open(path), "c\n");
    std::filesystem::remove(path);
    Append(files.Open(path), "d\n");
    dir.Write("other", "x\n");
    std::filesystem::rename(dir.File("other"), path);
    Append(files.Open(path), "e\n");
    EXPECT_EQ(dir.Read("Http.log.1"), "a\nb\n");
    EXPECT_EQ(dir.Read("Http.log"), "x\ne\n");
    EXPECT_EQ(files.HeldCount(), 1u);
    EXPECT_EQ(OpenDescriptors(), descriptors);

    files.CloseAll();
    EXPECT_EQ(OpenDescriptors(), descriptors - 1);
}

// Many names hold no more than the bound of descriptors, and a file that
// can't be opened holds none.
TEST(LogFileHandles, HoldsABoundedNumberOfFiles) {
    TempDir dir;
    LogFileHandles files;
    const size_t before = OpenDescriptors();
    for (size_t i = 0; i < LogFileHandles::kMaxHeld * 2; ++i)
        Append(files.Open(dir.File("log" + std::to_string(i))), "line\n");
    EXPECT_EQ(files.HeldCount(), LogFileHandles::kMaxHeld);
    EXPECT_EQ(OpenDescriptors(), before + LogFileHandles::kMaxHeld);
    EXPECT_EQ(files.Open(dir.File("missing/folder.log")), nullptr);
    EXPECT_EQ(files.HeldCount(), LogFileHandles::kMaxHeld);
    EXPECT_EQ(dir.Read("log0"), "line\n");
}
