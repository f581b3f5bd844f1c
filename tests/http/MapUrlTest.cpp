/*
 * Checks how CHttpServer::MapUrl turns a URL path, Host and local port into a file on disk, its
 * extension, root and access lines. SetUp lays out a tree of folders, links and access files,
 * writes the settings and builds the server; Map then runs one mapping and gathers its output in a
 * Result. When nothing is found, mapped still tells why: a word such as Redirect, Forbidden or
 * Forward, or the path at which the lookup ended. Expected paths are mostly relative, so the tests
 * rely on the working folder being the fixture's own.
 */
#include "http/CHttpServer.h"
#include "http/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kHttp = 8080, kConfig = 2506, kHttps = 8443;

struct Result {
    bool found = false;
    std::string mapped, ext, root, path, pathInfo;
    CHttpServer::AccessLines lines;
};

} // namespace

class MapUrlTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // The alias docs leads to the folder manual, while DirX names no folder and so makes no
        // alias. The host shop has its own root and, in the section of its name, its own aliases;
        // fwd has a URL in place of a folder and is forwarded.
        WriteIni("[HTTPSERVER]\r\nHttpBaseDir=www\r\nHttpsBaseDir=secure\r\nUseStdDokumente=1\r\n"
                 "StdDokumente=index.htm,index.html\r\nDir1=docs,manual\r\nDirX=broken\r\n"
                 "[HTTPHOST]\r\nshop=shoproot\r\nfwd=http://inner:81,1\r\n[shop]\r\nDir1=img,shopimg\r\n");
        for (const char* folder : {"www", "www/sub", "www/deny", "www/lib.old", "www/cgi", "www/.git", "www/Mixed",
                                   "www/dotted.d", "www/dotted.d/inner", "manual", "shoproot", "shopimg", "secure",
                                   "intern", "admin", "outside", "www/start"})
            fs::create_directories(dir.File(folder));
        for (const char* file : {"www/index.htm", "www/a.htm", "www/con.htm", "www/.hidden", "www/sub/index.html",
                                 "www/deny/a.htm", "www/lib.old/page.htm", "www/cgi/x.cgi", "www/.git/config",
                                 "www/Mixed/Page.HTM", "www/dotted.d/inner/p.htm", "manual/a.htm",
                                 "shoproot/index.htm", "shopimg/p.gif", "secure/index.htm", "intern/icon.gif",
                                 "admin/index.htm", "outside/secret.txt", "secret.txt", "www/start/start.htm",
                                 "www/start/start.txt.bak"})
            dir.Write(file, std::string("content of ") + file);
        // This line is collected but does not close the root: /a.htm is found below it, while the
        // lower-case line in www/deny makes /deny/a.htm Forbidden.
        dir.Write("www/.htaccess", "DENY FROM ALL\n");
        dir.Write("www/deny/.htaccess", "# closed\n\ndeny from all\n");
        dir.Write("www/start/.htaccess", "Default start\n");
        fs::create_directory_symlink(dir.File("outside"), dir.File("www/link"));
        fs::create_symlink(dir.File("outside/secret.txt"), dir.File("www/outlink.htm"));
        // Opening a FIFO for reading blocks until a writer comes, so it has to be refused without
        // being opened, though its name looks like a page.
        mkfifo(dir.File("www/fifo.htm").c_str(), 0600);
        // Set before each test, so that a test may change g_HttpPort without touching the next one
        // here.
        g_HttpPort = kHttp;
        g_ConfigPort = kConfig;
        g_HttpsPort = kHttps;
        server = std::make_unique<CHttpServer>(0, 0);
    }
    void TearDown() override {
        server.reset();
        ServerFixture::TearDown();
    }

    // Runs one mapping on a connection of its own. path and pathInfo go in through the Result
    // because MapUrl may rewrite them, and the local port alone decides whether the request counts
    // as TLS; no real TLS socket is involved.
    Result Map(const std::string& path, std::string host = "", uint16_t localPort = kHttp,
               const std::string& pathInfo = "") {
        CConnection connection(server.get());
        connection.localPort = localPort;
        Result r;
        r.path = path;
        r.pathInfo = pathInfo;
        int64_t time = 0;
        r.found = server->MapUrl(&connection, r.path, r.pathInfo, r.mapped, r.ext, r.root, &r.lines, host,
                                 localPort == kHttps, time);
        // time starts at 0, so a positive value shows that MapUrl filled in the file's time.
        if (r.found) {
            EXPECT_GT(time, 0) << path;
        }
        return r;
    }
    std::string Cwd() const { return fs::current_path().string(); }

    std::unique_ptr<CHttpServer> server;
};

TEST_F(MapUrlTest, FilesFoldersAndNamesThatAreNeverServed) {
    struct Case {
        const char* path;
        bool found;
        const char* mapped;
        const char* ext;
    };
    // Names match without regard to case: mapped takes the spelling on disk, ext that of the URL,
    // so /A.HTM gives www/a.htm and .HTM. A lookup ends at the first part that isn't there, so
    // /nofolder/a.htm gives www/nofolder. The device name con is refused alone, but con.htm is an
    // ordinary file.
    const Case cases[] = {
        {"/", true, "www/index.htm", ".htm"},
        {"/a.htm", true, "www/a.htm", ".htm"},
        {"/A.HTM", true, "www/a.htm", ".HTM"},
        {"/mixed/page.htm", true, "www/Mixed/Page.HTM", ".htm"},
        {"/%61.htm", true, "www/a.htm", ".htm"},
        {"/sub", false, "Redirect", ""},
        {"/sub/", true, "www/sub/index.html", ".html"},
        {"/missing.htm", false, "www/missing.htm", ".htm"},
        {"/nofolder/a.htm", false, "www/nofolder", ".htm"},
        {"/start/", true, "www/start/start.htm", ".htm"},
        {"/con", false, "www/", ""},
        {"/lpt1", false, "www/", ""},
        {"/COM2", false, "www/", ""},
        {"/con.htm", true, "www/con.htm", ".htm"},
        {"/sub/.htaccess", false, "Forbidden", ""},
        {"/x.htpasswd", false, "Forbidden", ""},
        {"/x.HTGROUP", false, "Forbidden", ""},
        {"/deny/a.htm", false, "Forbidden", ".htm"},
        {"/.hidden", false, "www/.hidden", ".hidden"},
        {"/.git/config", false, "www/.git", ""},
        {"/fifo.htm", false, "www/fifo.htm", ".htm"},
    };
    for (const Case& c : cases) {
        const Result r = Map(c.path);
        EXPECT_EQ(r.found, c.found) << c.path;
        EXPECT_EQ(r.mapped, c.mapped) << c.path;
        EXPECT_EQ(r.ext, c.ext) << c.path;
    }
}

TEST_F(MapUrlTest, NothingOutsideTheRootIsReachable) {
    // secret.txt really exists beside www, and the answer must be Forbidden rather than not found.
    // Some paths show their dots or slashes only after decoding, others leave the root through a
    // link. With %00 the name would end at a.htm for the file system, although the URL ends in
    // .txt.
    const char* const cases[] = {
        "/../secret.txt",           "/a/..%2f..%2fsecret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt",
        "/sub%5c..%5c..%5csecret.txt", "/sub\\..\\..\\secret.txt", "/link/secret.txt",  "/outlink.htm",
        "/a.htm%00.txt",            "/ixta-intern/../secret.txt",
    };
    for (const char* path : cases) {
        const Result r = Map(path);
        EXPECT_FALSE(r.found) << path;
        EXPECT_EQ(r.mapped, "Forbidden") << path;
    }
}

TEST_F(MapUrlTest, AccessLinesFromTheRootDown) {
    Result r = Map("/start/");
    const CHttpServer::AccessLines expected{"DENY FROM ALL", "Default start"};
    EXPECT_EQ(r.lines, expected);
    r = Map("/deny/a.htm");
    // One line comes from the root and one from deny: the comment and the empty line in its access
    // file don't count.
    EXPECT_EQ(r.lines.back(), "deny from all");
    EXPECT_EQ(r.lines.size(), 2u);
}

TEST_F(MapUrlTest, InternalTreeOnEveryPortAdministrationOnlyOnTheConfigurationPort) {
    // Port 1 is none of the three server ports, and the internal tree is still served.
    Result r = Map("/ixta-intern/icon.gif", "x:1", 1);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.mapped, Cwd() + "/intern/icon.gif");
    EXPECT_EQ(r.root, Cwd() + "/intern/");
    EXPECT_FALSE(Map("/ixta-internal/icon.gif").found);
    // Behind an alias the name has no special meaning and is looked up as a plain folder of
    // manual.
    EXPECT_EQ(Map("/docs/ixta-intern/icon.gif").mapped, "manual/ixta-intern");

    EXPECT_EQ(Map("/ixta-admin", "localhost:2506", kConfig).mapped, "Redirect");
    r = Map("/ixta-admin/", "localhost:2506", kConfig);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.mapped, Cwd() + "/admin/index.htm");
    // Administration needs the configuration port twice, as the connection's local port and in
    // Host. Each refusal here breaks one condition: the local port, Host's port, a Host without
    // port, and a longer folder name.
    EXPECT_FALSE(Map("/ixta-admin/", "localhost:2506", kHttp).found);
    EXPECT_EQ(Map("/ixta-admin/", "localhost:2506", kHttp).mapped, "");
    EXPECT_FALSE(Map("/ixta-admin/", "localhost:8080", kConfig).found);
    EXPECT_FALSE(Map("/ixta-admin/", "localhost", kConfig).found);
    EXPECT_FALSE(Map("/ixta-adminx/index.htm", "localhost:2506", kConfig).found);
}

TEST_F(MapUrlTest, WebRootOnTheConfigurationPortOnlyWhenItIsAlsoTheWebPort) {
    EXPECT_FALSE(Map("/a.htm", "h:2506", kConfig).found);
    EXPECT_TRUE(Map("/a.htm", "h", kConfig).found);
    // The request refused above with h:2506 is now found, since 2506 has become the web port as
    // well.
    g_HttpPort = kConfig;
    EXPECT_TRUE(Map("/a.htm", "h:2506", kConfig).found);
}

TEST_F(MapUrlTest, TlsConnectionsUseTheirOwnRoot) {
    const Result r = Map("/", "h:8443", kHttps);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.mapped, "secure/index.htm");
    EXPECT_EQ(r.root, "secure/");
}

TEST_F(MapUrlTest, AliasesAndVirtualHosts) {
    struct Case {
        const char* path;
        const char* host;
        bool found;
        const char* mapped;
    };
    // Alias names, unlike file names, match by case: /Docs is looked up below www and not found.
    // Hosts match in either case and with a port behind them. A virtual host uses its own aliases
    // only, so shop has img but not docs, and an unknown host gets the main root.
    const Case cases[] = {
        {"/docs", "", false, "Redirect"},
        {"/docs/a.htm", "", true, "manual/a.htm"},
        {"/Docs/a.htm", "", false, "www/Docs"},
        {"/broken/a.htm", "", false, "www/broken"},
        {"/", "shop", true, "shoproot/index.htm"},
        {"/", "SHOP:8080", true, "shoproot/index.htm"},
        {"/img/p.gif", "shop", true, "shopimg/p.gif"},
        {"/docs/a.htm", "shop", false, "shoproot/docs"},
        {"/img/p.gif", "", false, "www/img"},
        {"/a.htm", "unknown.example", true, "www/a.htm"},
        {"/x", "fwd:8080", false, "Forward"},
    };
    for (const Case& c : cases) {
        const Result r = Map(c.path, c.host);
        EXPECT_EQ(r.found, c.found) << c.path << " " << c.host;
        EXPECT_EQ(r.mapped, c.mapped) << c.path << " " << c.host;
    }
    // For a forwarded host, root carries the target, without the ,1 that follows it in the
    // setting.
    EXPECT_EQ(Map("/x", "fwd").root, "http://inner:81");
}

// What the server reads from the settings it keeps until they change: a
// change shows in the very next mapping, a saved one and another program's.
TEST_F(MapUrlTest, EveryChangeOfTheSettingsShowsInTheNextMapping) {
    // These two mappings come first so that the server already holds the old settings when they
    // change.
    EXPECT_EQ(Map("/docs/a.htm").mapped, "manual/a.htm");
    EXPECT_EQ(Map("/", "shop").mapped, "shoproot/index.htm");
    CConfig config;
    ASSERT_TRUE(config.SetValue("HTTPSERVER", "HttpBaseDir", "manual"));
    ASSERT_TRUE(config.SetValue("HTTPSERVER", "Dir1", "pics,shopimg"));
    ASSERT_TRUE(config.SetValue("HTTPHOST", "SHOP", "secure"));
    ASSERT_TRUE(config.SaveFile());
    EXPECT_EQ(Map("/a.htm").mapped, "manual/a.htm");
    // Dir1 now names pics, so docs is no alias any more and is looked up below the new root,
    // manual.
    EXPECT_EQ(Map("/docs/a.htm").mapped, "manual/docs");
    EXPECT_EQ(Map("/pics/p.gif").mapped, "shopimg/p.gif");
    EXPECT_EQ(Map("/", "shop").mapped, "secure/index.htm");
    // Written straight to the file, past CConfig, as another program would do it.
    dir.Write("Ixta.ini", "[HTTPSERVER]\r\nHttpBaseDir=www\r\n[HTTPHOST]\r\nshop=shoproot\r\n[shop]\r\nDir2=docs,manual\r\n");
    EXPECT_EQ(Map("/pics/p.gif").mapped, "www/pics");
    // Dir2 counts although the section has no Dir1.
    EXPECT_EQ(Map("/docs/a.htm", "Shop").mapped, "manual/a.htm");
}

TEST_F(MapUrlTest, PathInfoRepairMovesFolderNamesBackOntoThePath) {
    // The URL arrives split behind lib.old, as if that were a script. Since it is a folder, the
    // rest moves back: /lib.old and /page.htm become the path /lib.old/page.htm, and the path info
    // is left empty.
    Result r = Map("/lib.old", "", kHttp, "/page.htm");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.mapped, "www/lib.old/page.htm");
    EXPECT_EQ(r.path, "/lib.old/page.htm");
    EXPECT_EQ(r.pathInfo, "");

    r = Map("/docs/../lib.old", "", kHttp, "/page.htm");
    EXPECT_EQ(r.mapped, "Forbidden");

    r = Map("/dotted.d", "", kHttp, "/inner/p.htm");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.mapped, "www/dotted.d/inner/p.htm");
    EXPECT_EQ(r.path, "/dotted.d/inner/p.htm");

    // inner has no default document, so nothing is found, yet path and pathInfo stay as repaired.
    r = Map("/dotted.d", "", kHttp, "/inner/");
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.path, "/dotted.d/inner/");
    EXPECT_EQ(r.pathInfo, "");

    // x.cgi is a file, so the path info stays where it is.
    r = Map("/cgi/x.cgi", "", kHttp, "/extra");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.mapped, "www/cgi/x.cgi");
    EXPECT_EQ(r.pathInfo, "/extra");
    EXPECT_EQ(r.path, "/cgi/x.cgi");

    // A missing file below a dotted folder stays missing.
    r = Map("/lib.old", "", kHttp, "/missing.htm");
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.mapped, "www/lib.old/missing.htm");
    r = Map("/missing.cgi", "", kHttp, "/extra");
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.mapped, "www/missing.cgi");

    // A part moved back from the path info is checked like the path itself, encoded dots included.
    r = Map("/lib.old", "", kHttp, "/..%2f..%2fsecret.txt");
    EXPECT_EQ(r.mapped, "Forbidden");
}

TEST_F(MapUrlTest, DefaultDocumentsFollowTheSettings) {
    WriteIni("[HTTPSERVER]\r\nHttpBaseDir=www\r\nUseStdDokumente=1\r\nStdDokumente=\r\n");
    // A new server follows each change, so the result doesn't depend on whether the list is read
    // at construction or at each mapping.
    server = std::make_unique<CHttpServer>(0, 0);
    EXPECT_FALSE(Map("/").found);
    WriteIni("[HTTPSERVER]\r\nHttpBaseDir=www\r\nUseStdDokumente=1\r\nStdDokumente=none.htm,index.htm\r\n");
    server = std::make_unique<CHttpServer>(0, 0);
    EXPECT_EQ(Map("/").mapped, "www/index.htm");
    WriteIni("[HTTPSERVER]\r\nHttpBaseDir=www\r\n");
    server = std::make_unique<CHttpServer>(0, 0);
    EXPECT_FALSE(Map("/").found);
    // The Default line in the folder's access file works even with the standard documents turned
    // off.
    EXPECT_TRUE(Map("/start/").found);
}

TEST_F(MapUrlTest, AnUnsetWebRootServesNothing) {
    WriteIni("[HTTPSERVER]\r\nUseStdDokumente=1\r\nStdDokumente=index.htm\r\n");
    // This file lies in the working folder, so an unset root taken as the current folder would
    // find it.
    dir.Write("index.htm", "x");
    EXPECT_FALSE(Map("/").found);
    EXPECT_FALSE(Map("/etc/passwd").found);
    // A folder of quotes alone names no folder either, never the file system's root.
    WriteIni("[HTTPSERVER]\r\nHttpBaseDir=\"\"\r\nDir1=all,\"\"\r\n");
    EXPECT_FALSE(Map("/etc/passwd").found);
    EXPECT_FALSE(Map("/all/etc/passwd").found);
}

// A link obeys the access files of the folder its file really lies in.
TEST_F(MapUrlTest, LinksCarryTheAccessFilesOfTheFoldersTheyLeadInto) {
    fs::create_directories(dir.File("www/private"));
    dir.Write("www/private/.htaccess", "require valid-user\n");
    dir.Write("www/private/p.htm", "private");
    fs::create_symlink(dir.File("www/private/p.htm"), dir.File("www/to_private.htm"));
    fs::create_symlink(dir.File("www/deny/a.htm"), dir.File("www/to_denied.htm"));
    fs::create_directory_symlink(dir.File("www/private"), dir.File("www/sub/private_link"));

    // The URL passes through www alone; the last line comes from www/private, where the link
    // leads.
    Result r = Map("/to_private.htm");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.lines.back(), "require valid-user");
    std::string challenge;
    EXPECT_TRUE(CHttpServer::NeedsLogin(r.lines, challenge));

    r = Map("/sub/private_link/p.htm");
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(CHttpServer::NeedsLogin(r.lines, challenge));

    r = Map("/to_denied.htm");
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.mapped, "Forbidden");

    // A plain file keeps exactly the lines of its own way.
    r = Map("/a.htm");
    EXPECT_EQ(r.lines, CHttpServer::AccessLines{"DENY FROM ALL"});
}

// A folder's own access file holds whatever its name, a quote in it too: on
// the URL's way and where a linked file really lies. (The file layer reads
// a quote as quoting, so such an access file can't be read: the file is
// refused all the same.)
TEST_F(MapUrlTest, AccessFilesOfFoldersWithQuotesInTheirNames) {
    fs::create_directories(dir.File("www/q\"uote"));
    dir.Write("www/q\"uote/.htaccess", "deny from all\n");
    dir.Write("www/q\"uote/a.htm", "closed");
    // This is the other folder's name with the quote left out, and it is open. Code that dropped
    // the quote would end up here and serve the file.
    fs::create_directories(dir.File("www/quote"));
    dir.Write("www/quote/a.htm", "open");
    fs::create_symlink(dir.File("www/q\"uote/a.htm"), dir.File("www/to_quoted.htm"));

    for (const char* path : {"/q%22uote/a.htm", "/to_quoted.htm"}) {
        const Result r = Map(path);
        EXPECT_FALSE(r.found) << path;
        EXPECT_TRUE(r.mapped == "Unavailable" || r.mapped == "Forbidden") << path << " " << r.mapped;
    }
    // Shows that the refusals above come from the quoted folder and not from a rule that covers
    // both.
    EXPECT_TRUE(Map("/quote/a.htm").found);
}
