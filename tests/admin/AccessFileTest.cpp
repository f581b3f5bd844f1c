// The access files of the page folders, as the dispatcher applies them.
#include "FakeHost.h"
#include "support/NoDescriptorFree.h"

namespace {

const char* const kSecretDigest = "5eb65d433a752f20d1da4eb86c784c8a"; // MD5 of "secret"

// Lays out two page folders, admin and email, and a user file with two users who share one
// password. SetUp writes no access file, so the admin folder stays open until a test calls Protect
// or creates one itself.
class AccessFileTest : public AdminFolder {
protected:
    void SetUp() override {
        AdminFolder::SetUp();
        Put("admin/admin/index.htm", "index page");
        Put("admin/email/logon.htm", "logon page");
        Put("admin/admin/.htpasswd", std::string("admin:") + kSecretDigest + "\r\nother:" + kSecretDigest + "\r\n");
    }

    void Protect(const std::string& lines) { Put("admin/admin/.htaccess", lines); }

    // Each call uses a new host, so statuses and guard counts start afresh. A null user skips
    // Login, which makes the request anonymous and leaves the password unused.
    FakeHost Load(const std::string& page, const char* user = nullptr, const char* password = "secret") {
        FakeHost host;
        host.query = "load=" + page;
        if (user) host.Login(user, password);
        host.Run();
        return host;
    }
};

const char* const kBlock = "AuthName \"Admin\"\r\nAuthType basic\r\nAuthUserFile admin/admin/.htpasswd\r\n"
                           "require valid-user\r\n";

TEST_F(AccessFileTest, ProtectedFolderAsksOnceThenAdmitsAUserOfItsFile) {
    Protect(kBlock);
    FakeHost anonymous = Load("admin/index");
    // Comparing the whole vector also proves that exactly one status was sent; the text has to
    // match letter for letter.
    EXPECT_EQ(anonymous.statuses, std::vector<std::string>{"401 Authorisation requierd"});
    // rfind with position 0 matches at the start alone, so this is a prefix check: the challenge
    // must come first, and the charset value is left open. The lower-case "basic" is the spelling
    // in kBlock; the realm test further down sets no AuthType and expects "Basic".
    EXPECT_EQ(anonymous.head.rfind("WWW-Authenticate: basic realm=\"Admin\"\r\nContent-Type: text/html; charset=", 0),
              0u);
    EXPECT_NE(anonymous.body.find("Autorisation erforderlich"), std::string::npos);
    EXPECT_EQ(anonymous.body.find("index page"), std::string::npos);

    FakeHost admitted = Load("admin/index", "admin");
    EXPECT_EQ(admitted.statuses, std::vector<std::string>{"200 OK"});
    EXPECT_EQ(admitted.body, "index page");
    EXPECT_EQ(admitted.guardCalls[win::HSE_REQ_IXTA_LOGIN_PASSED], 1);

    // The password differs from the right one in the case of one letter, and must count as one
    // failed login.
    FakeHost wrong = Load("admin/index", "admin", "Secret");
    EXPECT_EQ(wrong.statuses, std::vector<std::string>{"401 Authorisation requierd"});
    EXPECT_EQ(wrong.guardCalls[win::HSE_REQ_IXTA_LOGIN_FAILED], 1);

    // A folder without an access file needs no login.
    EXPECT_EQ(Load("email/logon").body, "logon page");
}

// Each row isolates one rule of the access file. Rows with a null user ask whether the file
// demands a login at all; rows with a user ask whether that login is accepted. Receiving the index
// page stands for being admitted.
TEST_F(AccessFileTest, DecidesByTheLinesOfTheFile) {
    const std::string userFile = "AuthUserFile admin/admin/.htpasswd\n";
    const struct {
        const char* name;
        std::string lines;
        const char* user;
        const char* password;
        bool admitted;
    } cases[] = {
        {"require user NAME admits any listed user", userFile + "require user admin\n", "other", "secret", true},
        {"a group requires nothing", userFile + "require group staff\n", nullptr, "", true},
        {"requireX counts as require", userFile + "requireX valid-user\n", nullptr, "", false},
        {"comment lines are ignored", userFile + "#require valid-user\n", nullptr, "", true},
        {"indented lines match no keyword", userFile + " require valid-user\n", nullptr, "", true},
        {"AuthType without value still protects", userFile + "AuthType\nrequire valid-user\n", nullptr, "", false},
        {"AuthName without value still protects", userFile + "AuthName\nrequire valid-user\n", nullptr, "", false},
        {"no user file refuses every login", "require valid-user\n", "admin", "secret", false},
        {"a missing user file refuses", "AuthUserFile admin/admin/none\nrequire valid-user\n", "admin", "secret",
         false},
        {"user names are case-sensitive", userFile + "require valid-user\n", "Admin", "secret", false},
        {"the last AuthUserFile with a value counts",
         userFile + "AuthUserFile\nAuthUserFile admin/admin/none\nrequire valid-user\n", "admin", "secret", false},
        {"CR LF line ends", "AuthUserFile admin/admin/.htpasswd\r\nrequire valid-user\r\n", "admin", "secret", true},
    };
    for (const auto& c : cases) {
        // Replaces the file of the previous row. As neighbouring rows expect different outcomes,
        // the dispatcher has to notice the new content on the next request.
        Protect(c.lines);
        FakeHost host = Load("admin/index", c.user, c.password);
        EXPECT_EQ(host.body == "index page", c.admitted) << c.name;
    }
}

// The login stays the same and the stored line varies. The first row is the control that shows the
// set-up admits; the others change the letter case, add a trailing space, or cut the digest to 31
// digits. The line end is stripped, but the space before it is not.
TEST_F(AccessFileTest, DigestsMustMatchExactly) {
    Protect(kBlock);
    const struct {
        std::string line;
        bool admitted;
    } cases[] = {
        {std::string("admin:") + kSecretDigest, true},
        {"admin:5EBE2294ECD0E0F08EAB7690D2A6EE69", false}, // upper-case digits
        {std::string("admin:") + kSecretDigest + " ", false},
        {std::string("admin:") + std::string(kSecretDigest).substr(0, 31), false},
    };
    for (const auto& c : cases) {
        Put("admin/admin/.htpasswd", c.line + "\r\n");
        EXPECT_EQ(Load("admin/index", "admin").body == "index page", c.admitted) << c.line;
    }
}

// The folder name contains a space, so the path works only if the quotes are honoured. It is also
// built from dir_.Path(), where kBlock uses a relative path.
TEST_F(AccessFileTest, LastAuthNameGivesTheRealmAndQuotedUserFilePathsWork) {
    Put("admin/admin/my users/.htpasswd", std::string("admin:") + kSecretDigest + "\n");
    Protect("AuthName \"First\"\nAuthName \"Second\"\nAuthUserFile \"" + dir_.Path() +
            "/admin/admin/my users/.htpasswd\"\nrequire valid-user\n");
    FakeHost refused = Load("admin/index");
    EXPECT_NE(refused.head.find("WWW-Authenticate: Basic realm=\"Second\""), std::string::npos);
    EXPECT_EQ(Load("admin/index", "admin").body, "index page");
}

// Other spellings of the folder name must not lead round its access file, whether the name arrives
// through load or form. The form request names a page that SetUp does not write, so the refusal
// has to come from the folder.
TEST_F(AccessFileTest, LetterCaseOfTheFolderMakesNoOtherFolder) {
    Protect(kBlock);
    EXPECT_EQ(Load("ADMIN/index").statuses, std::vector<std::string>{"401 Authorisation requierd"});
    FakeHost form;
    form.query = "form=AdMiN/whatever";
    form.Run();
    EXPECT_EQ(form.statuses, std::vector<std::string>{"401 Authorisation requierd"});
}

TEST_F(AccessFileTest, UnreadableAccessFileRefuses) {
    // A directory by this name exists but cannot be read as a file, and unlike file permissions
    // this holds for root too. Even the right login must then be refused, not let in as if no
    // access file were there.
    std::filesystem::create_directories(dir_.File("admin/admin/.htaccess"));
    EXPECT_EQ(Load("admin/index", "admin").statuses, std::vector<std::string>{"401 Authorisation requierd"});
}

// Out of descriptors neither the access file, nor the folder that holds it
// (looked up by a listing for "ADMIN"), nor the user file can be read: the
// client is told to come again, never asked for a password or counted as a
// wrong guess.
TEST_F(AccessFileTest, OutOfDescriptorsTheClientIsToldToComeAgain) {
    Protect(kBlock);
    for (const char* page : {"admin/index", "ADMIN/index"}) {
        FakeHost host;
        host.query = std::string("load=") + page;
        host.Login("admin", "secret");
        {
            // The scope closes before the checks, because the Load below has to open files again.
            // That second request shows the refusal was temporary and that both spellings reach
            // the page.
            NoDescriptorFree none;
            host.Run();
        }
        EXPECT_EQ(host.statuses, std::vector<std::string>{"503 Service Unavailable"}) << page;
        EXPECT_EQ(host.guardCalls[win::HSE_REQ_IXTA_LOGIN_FAILED], 0) << page;
        EXPECT_EQ(Load(page, "admin").body, "index page") << page;
    }
    // Starts as Refused, so Busy at the end can come only from the call. CheckUserPassword is
    // called directly because a whole request needs the access file first, to learn which user
    // file to read, and would stop there.
    CAdminRequest::UserFile userFile = CAdminRequest::UserFile::Refused;
    {
        NoDescriptorFree none;
        userFile = CAdminRequest::CheckUserPassword("admin/admin/.htpasswd", "admin", "secret");
    }
    EXPECT_EQ(userFile, CAdminRequest::UserFile::Busy);
}

// The two parameters name different folders: load the protected one, form an open one. If form
// decided, no login would be demanded.
TEST_F(AccessFileTest, LoadDecidesTheFolderOverForm) {
    Protect(kBlock);
    FakeHost host;
    host.query = "load=admin/index&form=email/logon";
    host.Run();
    EXPECT_EQ(host.statuses, std::vector<std::string>{"401 Authorisation requierd"});
}

// The login is correct, so the refusal can come only from the block. The zero count shows that the
// password was not reported as passed either.
TEST_F(AccessFileTest, BlockedClientIsRefusedWithoutLookingAtItsPassword) {
    Protect(kBlock);
    FakeHost host;
    host.query = "load=admin/index";
    host.Login("admin", "secret");
    host.blocked = true;
    host.Run();
    EXPECT_EQ(host.statuses, std::vector<std::string>{"401 Authorisation requierd"});
    EXPECT_EQ(host.guardCalls[win::HSE_REQ_IXTA_LOGIN_PASSED], 0);
}

TEST_F(AccessFileTest, LongUserFileLinesAreReadInPieces) {
    Protect(kBlock);
    // 1100 bytes: a first piece of 1023 bytes and a second of 77, which is a user line of its own.
    const std::string tail = std::string("admin:") + kSecretDigest;
    // The tail is 38 bytes long, so 39 y's follow the x's here. The second piece therefore names
    // no user, and the login fails.
    Put("admin/admin/.htpasswd", std::string(1023, 'x') + std::string(77 - tail.size(), 'y') + "\n");
    EXPECT_NE(Load("admin/index", "admin").body, "index page");
    // Now the user entry starts exactly where the second piece does and is accepted as a line.
    // With 1024 x's that piece would begin with "xadmin" and match nobody, so the test pins the
    // piece length at 1023.
    Put("admin/admin/.htpasswd", std::string(1023, 'x') + tail + "\n");
    EXPECT_EQ(Load("admin/index", "admin").body, "index page");
}

} // namespace
