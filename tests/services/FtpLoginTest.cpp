// Which [FTPUSER] entry lets a user in.
#include "services/CFtpServer.h"
#include "server/ServerFixture.h"

namespace {

class FtpLogin : public ServerFixture {
protected:
    // Writes both sections at once; the server argument holds further lines for [FTPSERVER].
    void Users(const std::string& users, const std::string& server = "") {
        WriteIni("[FTPSERVER]\r\n" + server + "\r\n[FTPUSER]\r\n" + users);
    }
};

// An entry is the password, three flags, the home folder and then any number of virtual folders.
// User names match in any case, passwords only exactly, down to a trailing blank. "short" stops
// before its home folder and is refused even with the right password.
TEST_F(FtpLogin, PasswordsRightsFoldersAndTooShortEntries) {
    Users("alice=Secret,1,0,1,C:\\ftp\\alice\\,pub=/srv/pub,docs=/srv/docs\r\n"
          "bob=pw,yes,1,0,/srv/bob\r\n"
          "short=pw,1,1,1\r\n");
    auto alice = CFtpServer::CheckLogin("ALICE", "Secret", "10.0.0.1");
    ASSERT_TRUE(alice);
    // Backslashes become slashes and the one at the end is dropped.
    EXPECT_EQ(alice->homeFolder, "C:/ftp/alice");
    EXPECT_EQ(alice->rights, FtpSessionState::kRightStore | FtpSessionState::kRightDelete);
    EXPECT_EQ(alice->virtualFolders, (std::vector<std::string>{"pub=/srv/pub", "docs=/srv/docs"}));
    EXPECT_FALSE(CFtpServer::CheckLogin("alice", "secret", "10.0.0.1"));
    EXPECT_FALSE(CFtpServer::CheckLogin("alice", "Secret ", "10.0.0.1"));
    auto bob = CFtpServer::CheckLogin("bob", "pw", "10.0.0.1");
    ASSERT_TRUE(bob);
    // The first flag, "yes", gives no right; only the 1 in second place does.
    EXPECT_EQ(bob->rights, FtpSessionState::kRightFolders);
    EXPECT_FALSE(CFtpServer::CheckLogin("short", "pw", "10.0.0.1"));
    EXPECT_FALSE(CFtpServer::CheckLogin("nobody", "pw", "10.0.0.1"));
    EXPECT_FALSE(CFtpServer::CheckLogin("", "", "10.0.0.1"));
}

// A stranger gets the first complete ANY entry: "tooshort" is passed over and "second" is never
// reached. The locked addresses close the ANY entries only, so "named" still gets in from
// 10.0.0.9.
TEST_F(FtpLogin, AnyEntriesTakeEveryPasswordAndUnknownUsersButNotLockedAddresses) {
    Users("named=pw,0,0,0,/srv/named\r\n"
          "tooshort=ANY,0,0\r\n"
          "guest=ANY,0,0,0,/srv/guest\r\n"
          "second=ANY,1,1,1,/srv/second\r\n",
          "LokedDomains=10.0.0.9,10.0.0.10");
    auto guest = CFtpServer::CheckLogin("guest", "whatever", "10.0.0.1");
    ASSERT_TRUE(guest);
    EXPECT_EQ(guest->homeFolder, "/srv/guest");
    auto stranger = CFtpServer::CheckLogin("stranger", "x", "10.0.0.1");
    ASSERT_TRUE(stranger);
    EXPECT_EQ(stranger->homeFolder, "/srv/guest");
    EXPECT_FALSE(CFtpServer::CheckLogin("stranger", "x", "10.0.0.9"));
    EXPECT_FALSE(CFtpServer::CheckLogin("guest", "x", "10.0.0.10"));
    EXPECT_TRUE(CFtpServer::CheckLogin("named", "pw", "10.0.0.9"));
    // A name with an entry of its own does not fall back to the ANY entry when its password is
    // wrong.
    EXPECT_FALSE(CFtpServer::CheckLogin("named", "other", "10.0.0.1"));
    EXPECT_FALSE(CFtpServer::CheckLogin("", "x", "10.0.0.1"));
}

} // namespace
