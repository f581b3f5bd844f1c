/*
 * Runs the store functions on real files: numbered articles, the XOver.adb overview and the
 * index.db counters of a group, and the lists beside the groups. Tests prepare the files,
 * including damaged ones and those an interrupted write leaves behind, call one or two static
 * functions and compare what is on disk afterwards. The server's posting, access and lookup
 * functions are tested on the same layout.
 */
#include "news/CNewsBaseFunktion.h"
#include "news/CNntpServer.h"
#include "NewsStoreFixture.h"

#include <filesystem>

namespace {

// The id is the fifth field and the references the sixth; expiry and article lookup are tested
// through these two and the number.
std::string OverviewLine(int number, const std::string& id, const std::string& refs) {
    return std::to_string(number) + "\tsubject\tfrom\tdate\t" + id + "\t" + refs + "\t10\t1\r\n";
}

} // namespace

class NewsStore : public NewsStoreFixture {};

TEST_F(NewsStore, BaseFolderAndGroupFolders) {
    // Empty, as a page saved it, is the standard folder, not the program folder itself.
    dir.Write("Ixta.ini", "[NEWSSERVER]\r\nNewsBaseDir=\r\n");
    // Loaded by hand because Configure would put in a NewsBaseDir of its own.
    CConfig(dir.File("Ixta.ini").c_str()).LoadFile();
    EXPECT_EQ(CNewsBaseFunktion::GetNewsBaseDir(), "News/");
    Configure("");
    EXPECT_EQ(CNewsBaseFunktion::GetNewsBaseDir(), dir.Path() + "/News/");
    Folder("Misc.Test");
    // The name is matched without regard to case and the folder's own spelling comes back. A group
    // without a folder still gets a path, spelled as asked.
    EXPECT_EQ(CNewsBaseFunktion::GroupFolder("misc.test"), dir.Path() + "/News/Misc.Test");
    EXPECT_EQ(CNewsBaseFunktion::GroupFolder("not.there"), dir.Path() + "/News/not.there");
    // The result is empty for a name that would climb out of the store, so callers must test it
    // before using the path.
    EXPECT_FALSE(CNewsBaseFunktion::GroupFolder("../News"));
    // A link leading out of the store is no group folder.
    std::filesystem::create_directories(dir.File("elsewhere"));
    std::filesystem::create_directory_symlink(dir.File("elsewhere"), dir.File("News/escape"));
    EXPECT_FALSE(CNewsBaseFunktion::GroupFolder("escape"));
}

TEST_F(NewsStore, IndexReadsAndRegistrations) {
    GroupIndexRecord record;
    Folder("g");
    // A missing index.db is a group without articles, not an error.
    ASSERT_TRUE(CNewsBaseFunktion::ReadGroupIndex("g", record));
    EXPECT_EQ(record.last, 0u);
    ASSERT_TRUE(CNewsBaseFunktion::AddToGroupIndex("g", 7));
    ASSERT_TRUE(CNewsBaseFunktion::ReadGroupIndex("g", record));
    EXPECT_EQ((std::vector<uint64_t>{record.first, record.last, record.count}), (std::vector<uint64_t>{7, 7, 1}));
    EXPECT_EQ(Read("g/index.db"), Index(7, 7, 1));

    // Ten bytes are no whole record. Reading fails, and adding refuses too, so a damaged index is
    // left as it was and not replaced by fresh counts.
    Write("g/index.db", std::string(10, 'x'));
    EXPECT_FALSE(CNewsBaseFunktion::ReadGroupIndex("g", record));
    EXPECT_FALSE(CNewsBaseFunktion::AddToGroupIndex("g", 8));
    EXPECT_EQ(Read("g/index.db"), std::string(10, 'x'));
    EXPECT_FALSE(CNewsBaseFunktion::ReadGroupIndex("", record));
}

TEST_F(NewsStore, ExpiryRemovesTheOldestThreadByParsedNumbers) {
    Folder("g");
    const std::string longRefs(6000, 'r');
    // Article 1 is the oldest without references and so the root. Articles 2, 3 and 5 refer to it,
    // once in other letter case, while 4 starts its own thread and 6 refers to something else. The
    // punctuation in the id has to match as plain text.
    Write("g/XOver.adb", OverviewLine(1, "<root+$(@x>", "") + OverviewLine(2, "<a@x>", "<ROOT+$(@X>") +
                             OverviewLine(3, "<b@x>", "<a@x> <root+$(@x>") + OverviewLine(4, "<c@x>", "") +
                             OverviewLine(5, "<d@x>", "<root+$(@x>") + OverviewLine(6, "<e@x>", longRefs));
    for (int n = 1; n <= 6; ++n) Write("g/" + std::to_string(n), "article");
    // A forged number text never names a path.
    Write("g/XOver.adb", Read("g/XOver.adb") + "1/../../victim\tx\tf\td\t<z@x>\t<root+$(@x>\t1\t1\r\n");
    dir.Write("victim", "keep");
    uint64_t first = 0;
    // Four articles and the forged line, which also refers to the root, leave the overview, making
    // 5. Article 4 is then the lowest one left.
    EXPECT_EQ(CNewsBaseFunktion::ExpireOverview("g", first), 5u);
    EXPECT_EQ(first, 4u);
    EXPECT_EQ(Read("g/XOver.adb"), OverviewLine(4, "<c@x>", "") + OverviewLine(6, "<e@x>", longRefs));
    for (int n : {1, 2, 3, 5}) EXPECT_FALSE(Exists("g/" + std::to_string(n))) << n;
    EXPECT_TRUE(Exists("g/4"));
    EXPECT_EQ(dir.Read("victim"), "keep");

    // With every article a reply there is no root: nothing goes.
    Write("g/XOver.adb", OverviewLine(7, "<f@x>", "<a@x>"));
    // Without a root there is no thread to pick, and the call reports 0 removed.
    EXPECT_EQ(CNewsBaseFunktion::ExpireOverview("g", first), 0u);
}

TEST_F(NewsStore, MaxArticlesStartsExpiry) {
    struct Case {
        const char* key;
        uint64_t count;
    };
    // A limit of 3 leaves articles 3 to 5, so first is 5 - 3 + 1 = 3. A negative or absent limit
    // keeps all five and first stays 1.
    for (const Case& c : {Case{"MaxArtikel=3\r\n", 3}, Case{"MaxArtikel=-1\r\n", 5}, Case{"", 5}}) {
        Configure(c.key);
        // Numbers start at 1 again for each limit, so nothing of the previous case may remain.
        std::filesystem::remove_all(dir.File("News/g"));
        Folder("g");
        for (int n = 1; n <= 5; ++n) {
            // The articles have no references, so each is a thread of its own and expiry can drop
            // them one at a time. The test never asks for expiry; it comes with adding.
            ASSERT_TRUE(CNewsBaseFunktion::AppendOverviewLine(dir.File("News/g"),
                                                              OverviewLine(n, "<" + std::to_string(n) + "@x>", "")));
            ASSERT_TRUE(CNewsBaseFunktion::AddToGroupIndex("g", n));
        }
        GroupIndexRecord record;
        ASSERT_TRUE(CNewsBaseFunktion::ReadGroupIndex("g", record));
        EXPECT_EQ(record.count, c.count) << c.key;
        EXPECT_EQ(record.last, 5u);
        EXPECT_EQ(record.first, 5 - c.count + 1) << c.key;
    }
}

TEST_F(NewsStore, TempFilesTakeTheNextNumber) {
    std::unique_ptr<CStdFile> file;
    std::string path;
    ASSERT_TRUE(CNewsBaseFunktion::CreateTempArticleFile(file, path));
    EXPECT_EQ(path, dir.Path() + "/News/1.tmp");
    Write("3.tmp", "");
    Write("17.tmp", "");
    Write("abc.tmp", "");
    ASSERT_TRUE(CNewsBaseFunktion::CreateTempArticleFile(file, path));
    // The highest number counts, not the first gap: with 1, 3 and 17 present the next is 18. A
    // name without a number is ignored.
    EXPECT_EQ(path, dir.Path() + "/News/18.tmp");
    EXPECT_TRUE(file->IsOpen());
}

TEST_F(NewsStore, ImportEntryRewriteKeepsOtherLines) {
    const std::string longDescription(5000, 'd');
    Write("Import.adb", "# comment \"kept\"\r\n\r\n240101 000000 short Y\r\n"
                        "240101 000000 up.one Y N \"\"\r\n"
                        "240101 000000 up.two Y N \"" + longDescription + "\"\r\n");
    const std::string description = "A much longer description than there was";
    CNewsBaseFunktion::UpdateImportEntry("up.one", true, &description);
    CNewsBaseFunktion::UpdateImportEntry("short", true, nullptr);
    // The entry's Y has become N and the description is filled in. The line "short" has too few
    // fields to be rewritten and stays as it was; the empty line is not carried over.
    EXPECT_EQ(Read("Import.adb"), "# comment \"kept\"\r\n240101 000000 short Y\r\n"
                                  "240101 000000 up.one N N \"" + description + "\"\r\n"
                                  "240101 000000 up.two Y N \"" + longDescription + "\"\r\n");
    CNewsBaseFunktion::UpdateImportEntry("up.two", true, nullptr);
    // A null description leaves the stored one in place, here one of 5000 characters that must not
    // be cut.
    EXPECT_NE(Read("Import.adb").find("up.two N N \"" + longDescription + "\"\r\n"), std::string::npos);
}

TEST_F(NewsStore, PostingAfterACrashBetweenArticleAndIndex) {
    Folder("g");
    Write("g/index.db", Index(1, 1, 1));
    // The last overview line has no line end. Appending straight after it would join the new
    // article's line to the fragment.
    Write("g/XOver.adb", OverviewLine(1, "<1@x>", "") + "2\tcut by a cra");
    // The crash left article 2 on disk and the index still at 1.
    Write("g/2", "an article nobody registered\r\n.\r\n");
    const std::string article = "From: a\r\nNewsgroups: g\r\nSubject: new\r\n\r\nbody\r\n.\r\n";
    const auto headers = CNntpServer::ParseArticleHeaders(article);
    ASSERT_TRUE(CNntpServer::StorePostedArticle(article, "g", headers, "new@x", true));
    // Number 2 is free according to the index, but its file exists, so the new article takes 3 and
    // the old file is not overwritten.
    EXPECT_EQ(Read("g/2"), "an article nobody registered\r\n.\r\n");
    EXPECT_NE(Read("g/3").find("Message-ID: <new@x>\r\n"), std::string::npos);
    const std::string overview = Read("g/XOver.adb");
    // The cut fragment is gone and the line of article 3 follows that of article 1 directly.
    EXPECT_EQ(overview.substr(0, overview.find('\n') + 1), OverviewLine(1, "<1@x>", ""));
    EXPECT_EQ(overview.substr(overview.find('\n') + 1, 6), "3\tnew\t");
    GroupIndexRecord record;
    ASSERT_TRUE(CNewsBaseFunktion::ReadGroupIndex("g", record));
    EXPECT_EQ(record.last, 3u);
    // The count rises from 1 to 2 although last is 3, because the leftover article 2 was never
    // registered.
    EXPECT_EQ(record.count, 2u);
}

TEST_F(NewsStore, QueueFilesForUpstream) {
    Write("Out_0007.mai", "");
    Write("Out_0012.inp", "");
    ASSERT_TRUE(CNntpServer::QueueForUpstream("Subject: s\r\n\r\n" + std::string(9000, 'x') + "\r\n.\r\n", "up"));
    // The next number follows the highest one whatever the extension: 12 belongs to an .inp file,
    // so 13 is used. The target server goes in front as a header line.
    EXPECT_EQ(Read("Out_0013.mai"), "X-NewsTo-Ixta-Server: up\r\nSubject: s\r\n\r\n" + std::string(9000, 'x') + "\r\n.\r\n");
    Write("Out_9998.mai", "");
    // After 9998 no further number is handed out and queueing fails.
    EXPECT_FALSE(CNntpServer::QueueForUpstream("x\r\n.\r\n", "up"));
}

TEST_F(NewsStore, AccessRulesAndUsers) {
    Folder("open");
    Folder("closed");
    Write("Groups.adb", "; comment\r\n240101 000000 Open Y N \"d\"\r\n240101 000000 closed N Y\r\n");
    Write("closed/auth.adb", "# list\r\nalice\r\n");
    Write("Users.adb", "alice:5ebe2294ecd0e0f08eab7690d2a6ee69\r\nbroken\r\n");
    EXPECT_FALSE(CNntpServer::IsAuthenticationRequired("open"));
    EXPECT_TRUE(CNntpServer::IsAuthenticationRequired("closed"));
    // A group that Groups.adb does not list is treated as one that needs a login.
    EXPECT_TRUE(CNntpServer::IsAuthenticationRequired("unlisted"));
    std::string listed;
    // Group names match without regard to case, and listed receives the spelling from Groups.adb.
    EXPECT_TRUE(CNntpServer::IsPostingAllowed("OPEN", false, &listed));
    EXPECT_EQ(listed, "Open");
    EXPECT_FALSE(CNntpServer::IsPostingAllowed("closed", false));
    EXPECT_TRUE(CNntpServer::CheckGroupAccess("alice", "closed"));
    // User names, unlike group names, must match in case.
    EXPECT_FALSE(CNntpServer::CheckGroupAccess("Alice", "closed"));
    // A group without an auth.adb is open to everyone.
    EXPECT_TRUE(CNntpServer::CheckGroupAccess("anyone", "open"));
    // A list that exists but can't be read refuses (a folder stands in for it).
    Folder("locked/auth.adb");
    EXPECT_FALSE(CNntpServer::CheckGroupAccess("alice", "locked"));
    EXPECT_TRUE(CNntpServer::CheckNewsUser("alice", "secret"));
    EXPECT_FALSE(CNntpServer::CheckNewsUser("alice", "Secret"));
    // A line without a colon gives no user, so even an empty password does not match.
    EXPECT_FALSE(CNntpServer::CheckNewsUser("broken", ""));
}

TEST_F(NewsStore, ArticlesAreFoundByNumberAnywhereInALargeOverview) {
    // Neither an index.db nor article files are written here, so the answers have to come from the
    // overview alone.
    Folder("big");
    std::string overview;
    for (int n = 1; n <= 20000; ++n) {
        if (n % 7 == 0) continue; // expired
        // Some lines far longer than others: the search lands mid-line.
        overview += OverviewLine(n, "<" + std::to_string(n) + "@x>", n % 500 == 1 ? std::string(30000, 'r') : "");
    }
    Write("big/XOver.adb", overview);
    const struct {
        const char* argument;
        bool found;
    } cases[] = {{"1", true}, {"2", true}, {"9999", true}, {"10001", true}, {"20000", true}, {"19998", true},
                 {"7", false}, {"14000", false}, {"20001", false}, {"0", false}, {"x", false}};
    for (const auto& c : cases) {
        NntpSessionState session;
        session.group = "big";
        session.currentArticle = 5;
        CNntpServer::FoundArticle found;
        EXPECT_EQ(CNntpServer::FindArticle(session, c.argument, found), c.found) << c.argument;
        if (!c.found) continue;
        EXPECT_EQ(found.number, std::stoll(c.argument)) << c.argument;
        EXPECT_EQ(found.messageId, "<" + std::string(c.argument) + "@x>");
        // A successful lookup by number also moves the session's current article, here away from
        // 5.
        EXPECT_EQ(session.currentArticle, found.number);
    }
}
