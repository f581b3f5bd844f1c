// The client's tree: mapping, moving between folders, virtual folders and
// staying inside the user's folders.
#include "services/CFtpServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace {

// The parts are joined with a single slash whether or not they bring their own. An empty argument
// leaves the slash at the end, as in /home/u/sub/.
TEST(FtpPaths, MapPathJoinsBaseVirtualPathAndArgument) {
    struct Case {
        const char* base;
        const char* virtualPath;
        const char* argument;
        const char* expected;
    } cases[] = {
        {"/home/u", "/", "a.txt", "/home/u/a.txt"},      {"/home/u/", "/", "a.txt", "/home/u/a.txt"},
        {"/home/u", "/sub", "a.txt", "/home/u/sub/a.txt"}, {"/home/u", "", "/a.txt", "/home/u/a.txt"},
        {"/home/u", "", "a.txt", "/home/u/a.txt"},       {"/home/u", "/sub", "", "/home/u/sub/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CFtpServer::MapPath(c.base, c.virtualPath, c.argument), c.expected)
            << c.base << " " << c.virtualPath << " " << c.argument;
}

// The name is trimmed, while the folder keeps its leading blank, gets forward slashes and loses
// the last one. In "= =x=/srv/x" the empty piece and the blank one are dropped, which leaves x as
// the name.
TEST(FtpPaths, SplitAtEqualsTrimsTheNameAndDropsEmptyPieces) {
    std::string name, folder;
    ASSERT_TRUE(CFtpServer::SplitAtEquals(" pub \t= C:\\data\\pub\\", name, folder));
    EXPECT_EQ(name, "pub");
    EXPECT_EQ(folder, " C:/data/pub");
    ASSERT_TRUE(CFtpServer::SplitAtEquals("= =x=/srv/x", name, folder));
    EXPECT_EQ(name, "x");
    EXPECT_EQ(folder, "/srv/x");
    // Stored as Latin-1 or as UTF-8, a name is the file system's UTF-8.
    ASSERT_TRUE(CFtpServer::SplitAtEquals("B\xFC" "cher=/srv/b\xC3\xBC" "cher", name, folder));
    // The byte FC becomes the pair C3 BC, while the folder, already UTF-8, stays as it is. The
    // literals are cut before "cher" because c is a hex digit and would be read as part of the
    // escape.
    EXPECT_EQ(name, "B\xC3\xBC" "cher");
    EXPECT_EQ(folder, "/srv/b\xC3\xBC" "cher");
    EXPECT_FALSE(CFtpServer::SplitAtEquals("nofolder", name, folder));
    EXPECT_FALSE(CFtpServer::SplitAtEquals("empty=", name, folder));
}

// Builds a tree with one trap for each rule: home2 begins with the same letters as home, "out" is
// a link that leaves home, "docslink" is one that stays inside, "dangling" points at a missing
// file outside, and Readme.TXT has mixed case.
class FtpTree : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        fs::create_directories(dir.File("home/docs/deep"));
        fs::create_directories(dir.File("pub/inner"));
        fs::create_directories(dir.File("outside"));
        fs::create_directories(dir.File("home2"));
        dir.Write("home/docs/Readme.TXT", "r");
        dir.Write("outside/secret", "s");
        fs::create_directory_symlink(dir.File("outside"), dir.File("home/out"));
        fs::create_directory_symlink(dir.File("home/docs"), dir.File("home/docslink"));
        fs::create_symlink(dir.File("outside/missing"), dir.File("home/dangling"));
        // Both start out equal; entering a virtual folder moves baseFolder to that folder, and
        // leaving it brings baseFolder back to home.
        record.homeFolder = record.baseFolder = dir.File("home");
        record.virtualPath = "/";
        record.virtualFolders = {"pub=" + dir.File("pub")};
    }

    // Turns a refusal into a word no real path equals, so both outcomes can be compared as
    // strings.
    std::string Map(const std::string& argument) {
        auto mapped = CFtpServer::MapArgument(record, argument);
        return mapped ? mapped->path : "refused";
    }

    TempDir dir;
    FtpSessionState record;
};

// One record runs through all rows, so each move starts where the last accepted one ended; the
// paths are absolute and do not depend on it. A virtual folder counts only as the whole first part
// of the path: /docs/pub and /publication stay under home. Neither of these exists on disk, so the
// move itself does not ask for the folder.
TEST_F(FtpTree, ChangeDirectoryMovesThroughHomeAndVirtualFolders) {
    struct Case {
        const char* path;
        bool accepted;
        const char* folder;
        const char* virtualPath;
        const char* shown;
    } cases[] = {
        {"/docs/deep", true, "", "/docs/deep", "/docs/deep"},
        {"/docs/../docs", true, "", "/docs", "/docs"},
        {"/pub", true, "pub", "/", "/pub"},
        {"/pub/inner", true, "pub", "/inner", "/pub/inner"},
        {"/pub/..", true, "", "/", "/"},
        {"/pub/../docs", true, "", "/docs", "/docs"},
        {"/docs/pub", true, "", "/docs/pub", "/docs/pub"},
        {"/publication", true, "", "/publication", "/publication"},
        {"/..", false, "", "", ""},
        {"/docs/../..", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(CFtpServer::ChangeDirectory(record, c.path), c.accepted);
        if (!c.accepted) continue;
        EXPECT_EQ(record.virtualFolder, c.folder);
        EXPECT_EQ(record.virtualPath, c.virtualPath);
        EXPECT_EQ(CFtpServer::CurrentDirectory(record), c.shown);
        EXPECT_EQ(record.baseFolder, *c.folder ? dir.File("pub") : dir.File("home"));
    }
}

TEST_F(FtpTree, ArgumentsMapInsideTheUsersFoldersOnly) {
    const std::string home = dir.File("home"), pub = dir.File("pub");
    // Names are matched without regard to case, and the result carries the spelling found on disk.
    EXPECT_EQ(Map("docs/readme.txt"), home + "/docs/Readme.TXT");
    EXPECT_EQ(Map("/DOCS/README.TXT"), home + "/docs/Readme.TXT");
    // A file that does not exist yet keeps the spelling asked for, as an upload needs.
    EXPECT_EQ(Map("docs/new.txt"), home + "/docs/new.txt");
    EXPECT_EQ(Map("/pub/inner/x"), pub + "/inner/x");
    EXPECT_EQ(Map("/pub"), pub);
    EXPECT_EQ(Map("docslink/readme.txt"), home + "/docslink/Readme.TXT");
    EXPECT_EQ(Map("docs/../docs/deep"), home + "/docs/deep");
    EXPECT_EQ(Map(""), home);
    // Refused are paths that climb above the root, links whose target lies outside, the dangling
    // link, and anything with a backslash, even where it would stay inside.
    for (const char* outside : {"..", "../outside/secret", "/../home2", "docs/../../outside", "/pub/../../outside",
                                "out/secret", "out", "dangling", "docs\\x", "a\\..\\b"})
        EXPECT_EQ(Map(outside), "refused") << outside;
    // The explicit length keeps the zero byte in the string; without it the argument would end at
    // "do".
    EXPECT_EQ(Map(std::string("do\0cs", 5)), "refused");

    // From here relative arguments start in /pub/inner. Two steps up reach the root of the
    // client's tree, so ../../docs lands in home and not beside the real pub folder.
    ASSERT_TRUE(CFtpServer::ChangeDirectory(record, "/pub/inner"));
    EXPECT_EQ(Map("x"), pub + "/inner/x");
    EXPECT_EQ(Map("../x"), pub + "/x");
    EXPECT_EQ(Map("/docs/deep"), home + "/docs/deep");
    EXPECT_EQ(Map("../../docs"), home + "/docs");
}

// The result is 0 for the folder itself, 1 for something below it and -1 for anything outside.
// Dots and links are resolved first, and a shared beginning is not enough: home2 is outside home.
TEST_F(FtpTree, CheckPathInsideTellsTheFolderFromWhatLiesBelowAndOutside) {
    const std::string home = dir.File("home");
    std::string real;
    EXPECT_EQ(CFtpServer::CheckPathInside(home, home, real), 0);
    EXPECT_EQ(CFtpServer::CheckPathInside(home + "/", home + "/docs/../", real), 0);
    EXPECT_EQ(CFtpServer::CheckPathInside(home, home + "/docs", real), 1);
    EXPECT_EQ(CFtpServer::CheckPathInside(home, home + "2", real), -1);
    EXPECT_EQ(CFtpServer::CheckPathInside(home, dir.File("home2/x"), real), -1);
    EXPECT_EQ(CFtpServer::CheckPathInside(home, home + "/out/secret", real), -1);
}

} // namespace
