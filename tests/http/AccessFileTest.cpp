/*
 * Tests how the server reads .htaccess files and acts on their lines. ReadAccessFile turns a file
 * into a list of lines, and the other static methods each search such a list for one directive,
 * which is why most tests pass the lines directly. DecideLogin joins these steps: it finds out
 * whether a login is needed, builds the challenge and checks the password against the user file.
 * The fixture writes that user file before each test.
 */
#include "foundation/CMd5.h"
#include "http/CHttpServer.h"
#include "http/HttpTestSupport.h"
#include "support/NoDescriptorFree.h"

#include <gtest/gtest.h>

using Lines = CHttpServer::AccessLines;

namespace {

// Gives the MD5 of a password as hex text, the form in which the user file stores it after the
// colon.
std::string Digest(const std::string& password) {
    CMd5 md5;
    md5.Update(password.data(), password.size());
    md5.Final();
    return md5.GetHexDigest();
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

class AccessFileTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        std::filesystem::create_directories(dir.File("admin/admin"));
        // The entries differ on purpose: CR LF and bare LF ends, a name that begins another
        // (sales, salesman), a digest in upper case, and a line without a colon.
        dir.Write("admin/admin/.htpasswd", "admin:" + Digest("secret") + "\r\nsales:" + Digest("s1") +
                                               "\nsalesman:" + Digest("s2") + "\nshout:" + Upper(Digest("loud")) +
                                               "\nbroken line\n");
    }
};

TEST_F(AccessFileTest, ReadsUsableLinesOnly) {
    // The comment and the blank line are dropped. The 1100 x's have no line end and come back in
    // two pieces, 1023 and 77 long. With the entry already in the list that makes five lines,
    // since reading appends and doesn't clear.
    dir.Write("a.htaccess", "# comment\r\n\r\nrequire valid-user\r\n  require valid-user\n" + std::string(1100, 'x'));
    Lines lines{"before"};
    // Quotes around the file name are taken off before the file is opened.
    EXPECT_EQ(CHttpServer::ReadAccessFile("\"a.htaccess\"", lines), CHttpServer::AccessFile::Read);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "require valid-user");
    // Leading blanks are kept, and NeedsLogin ignores a "require" that doesn't start its line, as
    // a later test shows.
    EXPECT_EQ(lines[2], "  require valid-user");
    EXPECT_EQ(lines[3], std::string(1023, 'x'));
    EXPECT_EQ(lines[4], std::string(77, 'x'));
    EXPECT_EQ(CHttpServer::ReadAccessFile("missing", lines), CHttpServer::AccessFile::Missing);
    // A missing file leaves the lines read so far untouched.
    EXPECT_EQ(lines.size(), 5u);

    std::filesystem::create_directory(dir.File("sub"));
    // The file is found although its name differs in case from the one asked for.
    dir.Write("sub/.HTACCESS", "Default x\n");
    Lines upper;
    EXPECT_EQ(CHttpServer::ReadAccessFile("sub/.htaccess", upper), CHttpServer::AccessFile::Read);
    EXPECT_EQ(upper, Lines{"Default x"});
}

TEST_F(AccessFileTest, ChallengeTextFromAuthTypeAndAuthName) {
    std::string challenge;
    EXPECT_TRUE(CHttpServer::NeedsLogin(
        {"AuthType Basic", "AuthName Intranet", "require valid-user", "AuthUserFile admin\\admin\\.htpasswd"},
        challenge));
    EXPECT_EQ(challenge, "WWW-Authenticate: Basic realm=Intranet");
    // Directive names match in any case, while the realm is copied as written, quotes included.
    EXPECT_TRUE(CHttpServer::NeedsLogin({"authtype Basic", "AuthName \"My Site\"", "REQUIRE user joe"}, challenge));
    EXPECT_EQ(challenge, "WWW-Authenticate: Basic realm=\"My Site\"");

    struct Case {
        Lines lines;
        bool needed;
        const char* challenge;
    };
    // Only a "require" at the start of a line, followed by "valid-user" or "user", asks for a
    // login. In the other cases the challenge stays empty.
    const Case cases[] = {
        {{}, false, ""},
        {{"AuthType Basic", "AuthName x"}, false, ""},
        {{"AuthType Basic", "  require valid-user"}, false, ""},
        {{"AuthType Basic", "require nobody"}, false, ""},
        // A "require" line always protects, even when the other lines lack values.
        {{"AuthType", "AuthName", "require valid-user"}, true, "WWW-Authenticate: Basic"},
        {{"require valid-user"}, true, "WWW-Authenticate: Basic"},
        {{"AuthName Intranet", "require user a"}, true, "WWW-Authenticate: Basic realm=Intranet"},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(CHttpServer::NeedsLogin(c.lines, text), c.needed) << (c.lines.empty() ? "" : c.lines.back());
        EXPECT_EQ(text, c.challenge);
    }
}

TEST_F(AccessFileTest, UserFileDigestsAreLowerCaseAndNamesExact) {
    using UserFile = CHttpServer::UserFile;
    const std::string file = "admin\\admin\\.htpasswd";
    EXPECT_EQ(CHttpServer::CheckUserPassword(file, "admin", "secret"), UserFile::Granted);
    EXPECT_EQ(CHttpServer::CheckUserPassword(file, "admin", "Secret"), UserFile::Refused);
    // Names are compared exactly: neither another case nor the mere beginning of a name finds the
    // entry.
    EXPECT_EQ(CHttpServer::CheckUserPassword(file, "Admin", "secret"), UserFile::Refused);
    EXPECT_EQ(CHttpServer::CheckUserPassword(file, "adm", "secret"), UserFile::Refused);
    // The password is right, but its lower-case digest doesn't equal the upper-case one in the
    // file.
    EXPECT_EQ(CHttpServer::CheckUserPassword(file, "shout", "loud"), UserFile::Refused);
    EXPECT_EQ(CHttpServer::CheckUserPassword(file, "broken line", ""), UserFile::Refused);
    EXPECT_EQ(CHttpServer::CheckUserPassword("missing\\.htpasswd", "admin", "secret"), UserFile::Refused);
}

TEST_F(AccessFileTest, LoginDecisionWithRootAndSubFolderFiles) {
    const Lines root{"AuthType Basic", "AuthName Intranet", "require valid-user",
                     "AuthUserFile admin\\admin\\.htpasswd"};
    // The sub folder's lines are the root's followed by its own, so "valid-user" and "user sales"
    // are both present. The named user then decides: admin is refused there even with the right
    // password.
    Lines sub = root;
    sub.push_back("require user sales");
    struct Case {
        const Lines* lines;
        const char* user;
        const char* password;
        int32_t result;
    };
    const Case cases[] = {
        {&root, "admin", "secret", 1}, {&root, "admin", "wrong", 0},  {&root, "", "", 0},
        {&root, "sales", "s1", 1},     {&sub, "sales", "s1", 1},      {&sub, "SALES", "s1", 0},
        {&sub, "salesman", "s2", 0},   {&sub, "admin", "secret", 0},
    };
    for (const Case& c : cases) {
        std::string challenge;
        EXPECT_EQ(CHttpServer::DecideLogin(*c.lines, c.user, c.password, challenge), c.result)
            << c.user << " " << (c.lines == &sub ? "sub" : "root");
        // The challenge is filled in whether the login succeeds or not.
        EXPECT_EQ(challenge, "WWW-Authenticate: Basic realm=Intranet");
    }
    std::string challenge = "unchanged";
    // Without a "require" line there is nothing to decide: the result is -1 and the challenge
    // isn't touched.
    EXPECT_EQ(CHttpServer::DecideLogin({"AuthType Basic"}, "admin", "secret", challenge), -1);
    EXPECT_EQ(challenge, "unchanged");
    // Two names on one line admit neither.
    EXPECT_EQ(CHttpServer::DecideLogin({"require user admin sales", "AuthUserFile admin/admin/.htpasswd"}, "admin",
                                       "secret", challenge),
              0);
}

// A user file that can't be opened for want of a descriptor says nothing of
// the password: the login is neither refused nor counted as a wrong guess.
TEST_F(AccessFileTest, UserFileOutOfDescriptorsIsNoRefusal) {
    const Lines lines{"require valid-user", "AuthUserFile admin\\admin\\.htpasswd"};
    std::string challenge;
    int32_t out = 0;
    {
        // Descriptors are short only inside this block. The same login succeeds right after it, so
        // the failed try left nothing behind.
        NoDescriptorFree none;
        out = CHttpServer::DecideLogin(lines, "admin", "secret", challenge);
    }
    EXPECT_EQ(out, CHttpServer::kLoginUnreadable);
    EXPECT_EQ(CHttpServer::DecideLogin(lines, "admin", "secret", challenge), 1);
}

TEST_F(AccessFileTest, OtherDirectives) {
    std::string text;
    EXPECT_TRUE(CHttpServer::GetErrorDocument({"ErrorDocument 404 /missing.htm", "ErrorDocument 403 /no.htm"}, 404, text));
    EXPECT_EQ(text, "/missing.htm");
    EXPECT_FALSE(CHttpServer::GetErrorDocument({"ErrorDocument 404 /missing.htm"}, 403, text));
    EXPECT_FALSE(CHttpServer::GetErrorDocument({"ErrorDocument 404"}, 404, text));
    // When two lines name the same status, the last one wins.
    EXPECT_TRUE(CHttpServer::GetErrorDocument({"ErrorDocument 404 /a.htm", "errordocument 404 /b.htm"}, 404, text));
    EXPECT_EQ(text, "/b.htm");

    EXPECT_FALSE(CHttpServer::AllowsExecCgi({"Options +Includes NoExecCGI"}));
    // One NoExecCGI is enough; a later Options line doesn't lift it. The word must match whole, so
    // "NoExecCGIx" forbids nothing, and without lines CGI is allowed.
    EXPECT_FALSE(CHttpServer::AllowsExecCgi({"Options noexeccgi", "Options +Includes"}));
    EXPECT_TRUE(CHttpServer::AllowsExecCgi({"Options NoExecCGIx"}));
    EXPECT_TRUE(CHttpServer::AllowsExecCgi({}));

    const Lines addType{"AddType text/x-server-parsed-html .shtm"};
    // An extension counts if it begins the listed ".shtm", as "sh" and the empty one do; "htm"
    // doesn't. "shtml" needs no AddType line.
    for (const char* ext : {"shtml", "SHTML", "sh", "shtm", ""}) EXPECT_TRUE(CHttpServer::IsServerParsed(addType, ext)) << ext;
    EXPECT_FALSE(CHttpServer::IsServerParsed(addType, "htm"));
    EXPECT_FALSE(CHttpServer::IsServerParsed({}, "htm"));
    EXPECT_TRUE(CHttpServer::IsServerParsed({}, "shtml"));

    EXPECT_TRUE(CHttpServer::GetDefaultDocument({"Default a.htm", "Default start"}, text));
    EXPECT_EQ(text, "start");
    EXPECT_FALSE(CHttpServer::GetDefaultDocument({"Default"}, text));
    EXPECT_TRUE(CHttpServer::GetRequiredUser({"require user sales team"}, text));
    // The rest of the line is taken as a single name, so a line with two names matches neither
    // user in DecideLogin.
    EXPECT_EQ(text, "sales team");
    EXPECT_FALSE(CHttpServer::GetRequiredUser({"require valid-user"}, text));
    EXPECT_TRUE(CHttpServer::GetAuthUserFile({"AuthUserFile \"a b\\.htpasswd\""}, text));
    // The quotes stay on the value here.
    EXPECT_EQ(text, "\"a b\\.htpasswd\"");
}
