// Mail users, aliases, catch-alls, upstream accounts and the address helpers.
#include "mail/CEmailBaseFunktion.h"
#include "MailFixture.h"

namespace {

// Each test starts from the same mail configuration: seven users, two aliases and the SMTP and
// POP3 entries they refer to. The tests call the static helpers of CEmailBaseFunktion against it;
// a test that needs another layout writes a second ini halfway through.
class MailUsers : public MailFixture {
protected:
    void SetUp() override {
        MailFixture::SetUp();
        // A user entry is address, login, password, upstream server key and local-delivery flag,
        // split at commas. A comma inside a password is therefore stored as byte 0xB6: User7 holds
        // p\xB6w and logs in with "p,w". In a server entry the number after the host is the login
        // mode: with 2 a user and password follow, with 1 the key of a POP3 entry and a pause.
        WriteIni("[MAILUSER]\r\n"
                 "User1=anna@example.org,anna,secret,Server1,1\r\n"
                 "User2=bert@example.org,bert,pw,,0\r\n"
                 "User3=carl@example.org,carl,pw,Server2\r\n"
                 "User4=*@catch.test,catch,pw,,0\r\n"
                 "User5=dora@example.org,dora,pw,Server3,1\r\n"
                 "User6=emil@example.org,emil,pw,Server9,1\r\n"
                 "User7=fips@example.org,Fips,p\xB6w,,1\r\n"
                 "[MAILALIAS]\r\n"
                 "info@example.org=anna@example.org\r\n"
                 "chain@example.org=info@example.org\r\n"
                 "[SMTPSERVER]\r\n"
                 "Server1=mail.up.test:587,2,user,pass,1,2\r\n"
                 "Server2=relay.test,0,1\r\n"
                 "Server3=pop.first.test,1,Pop1,5,0\r\n"
                 "Server4=plain.test,2,u,p,1\r\n"
                 "Server5=bad.test,1,Pop9,5,0\r\n"
                 "[POP3SERVERS]\r\n"
                 "Pop1=pop.up.test,puser,ppass,7,DIST,1,0,1,2\r\n"
                 "Pop2=pop.up.test:1110,puser,ppass,7,DIST,1,0,0\r\n");
    }
};

TEST_F(MailUsers, AddressesAndLogins) {
    // Addresses are compared without regard to case. An alias, or an address that merely falls
    // under a catch-all, is not a mail user's address.
    EXPECT_TRUE(CEmailBaseFunktion::IsMailUserAddress("ANNA@example.org"));
    EXPECT_FALSE(CEmailBaseFunktion::IsMailUserAddress("info@example.org"));
    EXPECT_FALSE(CEmailBaseFunktion::IsMailUserAddress("x@catch.test"));
    EXPECT_FALSE(CEmailBaseFunktion::IsMailUserAddress(""));

    // Login and password are matched exactly, so "Anna" and "Secret" are both refused. On success
    // the folder is the user's ini key behind a backslash: anna is User1 and gets "\User1".
    struct Case {
        const char* login;
        const char* password;
        const char* folder; // null: refused
    } cases[] = {
        {"anna", "secret", "\\User1"}, {"Anna", "secret", nullptr}, {"anna", "Secret", nullptr},
        {"anna", "secre", nullptr},    {"anna", "", nullptr},       {"Fips", "p,w", "\\User7"},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        // Preset so that a refused login can be seen to leave the output parameter untouched.
        std::string folder = "unchanged";
        EXPECT_EQ(CEmailBaseFunktion::AuthenticateMailUser(c.login, c.password, folder), c.folder != nullptr)
            << c.login << "/" << c.password;
        EXPECT_EQ(folder, c.folder ? c.folder : "unchanged");
    }
}

// IsLocalRecipient takes the address by reference and may rewrite it, so each row also says what
// the string must hold afterwards. An alias is replaced even when the answer is no: chain@ becomes
// info@, which is an alias itself and is not resolved again.
TEST_F(MailUsers, LocalRecipients) {
    struct Case {
        const char* address;
        bool local;
        const char* after;
    } cases[] = {
        {"anna@example.org", true, "anna@example.org"},
        {"ANNA@EXAMPLE.ORG", true, "ANNA@EXAMPLE.ORG"},
        {"bert@example.org", false, "bert@example.org"},   // SendLocal 0
        {"carl@example.org", false, "carl@example.org"},   // only four items
        {"someone@CATCH.test", true, "someone@CATCH.test"}, // catch-all
        {"Info@Example.org", true, "anna@example.org"},     // alias, replaced
        {"chain@example.org", false, "info@example.org"},   // one step only
        {"nobody@example.org", false, "nobody@example.org"},
        {"no-at-sign", false, "no-at-sign"},
    };
    for (const Case& c : cases) {
        std::string address = c.address;
        EXPECT_EQ(CEmailBaseFunktion::IsLocalRecipient(address), c.local) << c.address;
        EXPECT_EQ(address, c.after);
    }
    // With flag 0 bert is not local on his own account, as the table shows. The catch-all of his
    // domain makes him local, although its own flag is 0 too.
    WriteIni("[MAILUSER]\r\nUser1=bert@example.org,bert,pw,,0\r\nUser2=*@example.org,all,pw,,0\r\n");
    std::string bert = "bert@example.org";
    EXPECT_TRUE(CEmailBaseFunktion::IsLocalRecipient(bert));
}

TEST_F(MailUsers, UpstreamSmtpServers) {
    // An empty server item, as bert has, and a sender without a user entry give the same answer.
    EXPECT_FALSE(CEmailBaseFunktion::HasNoSmtpServer("anna@example.org"));
    EXPECT_TRUE(CEmailBaseFunktion::HasNoSmtpServer("bert@example.org"));
    EXPECT_TRUE(CEmailBaseFunktion::HasNoSmtpServer("stranger@example.org"));

    // The last item of these server entries is the TLS mode. Server1 has six items, so its fifth
    // is the CRAM-MD5 ban: "...,1,2" gives noCram 1 and tls 2.
    struct Case {
        const char* sender;
        bool found;
        const char* host;
        uint16_t port;
        int32_t mode, tls;
        uint8_t noCram;
    } cases[] = {
        {"anna@example.org", true, "mail.up.test", 587, 2, 2, 1},
        {"carl@example.org", true, "relay.test", 25, 0, 1, 0},
        {"dora@example.org", true, "pop.first.test", 25, 1, 0, 0},
        {"emil@example.org", false, "", 25, 0, 0, 0}, // names a missing entry
        {"bert@example.org", false, "", 25, 0, 0, 0}, // names none
        {"stranger@example.org", false, "", 25, 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::string host, key;
        // Starts at 25, the port expected for a host written without one, such as relay.test.
        uint16_t port = 25;
        int32_t mode = 0, tls = 0;
        uint8_t noCram = 0;
        EXPECT_EQ(CEmailBaseFunktion::GetSenderSmtpServer(c.sender, host, key, port, mode, tls, noCram), c.found)
            << c.sender;
        // For a sender without a usable server just the return value counts; the outputs are not
        // compared.
        if (!c.found) continue;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(tls, c.tls);
        EXPECT_EQ(noCram, c.noCram);
    }
    WriteIni("[MAILUSER]\r\nUser1=a@b,a,p,Server4\r\n[SMTPSERVER]\r\nServer4=plain.test,2,u,p,1\r\n");
    std::string host, key;
    uint16_t port = 0;
    int32_t mode = 0, tls = 0;
    uint8_t noCram = 0;
    ASSERT_TRUE(CEmailBaseFunktion::GetSenderSmtpServer("a@b", host, key, port, mode, tls, noCram));
    // The key is the entry's name in [SMTPSERVER]. GetPopBeforeSmtpAccount takes such a name to
    // find the POP3 account.
    EXPECT_EQ(key, "Server4");
    EXPECT_EQ(tls, 1); // five items: the last is the TLS mode
    EXPECT_EQ(noCram, 0);
}

// The lookup goes through two sections: Server3 names Pop1 as its third item and the pause as its
// fourth, and Pop1 supplies host, login, TLS flag and login method.
TEST_F(MailUsers, PopBeforeSmtpAccounts) {
    std::string host, user, password;
    uint16_t port = 0;
    int32_t pause = 0, method = 0;
    uint8_t tls = 0;
    ASSERT_TRUE(CEmailBaseFunktion::GetPopBeforeSmtpAccount("Server3", host, port, user, password, pause, tls, method));
    EXPECT_EQ(host, "pop.up.test");
    // Pop1 gives no port and has its TLS flag set, which leads to 995, the POP3 port over TLS.
    EXPECT_EQ(port, 995);
    EXPECT_EQ(user, "puser");
    EXPECT_EQ(password, "ppass");
    EXPECT_EQ(pause, 5);
    EXPECT_EQ(tls, 1);
    EXPECT_EQ(method, 2);
    // Server5 exists but names Pop9, which is not in [POP3SERVERS]; "Nope" is not an SMTP entry at
    // all. Both fail.
    EXPECT_FALSE(CEmailBaseFunktion::GetPopBeforeSmtpAccount("Server5", host, port, user, password, pause, tls, method));
    EXPECT_FALSE(CEmailBaseFunktion::GetPopBeforeSmtpAccount("Nope", host, port, user, password, pause, tls, method));

    WriteIni("[SMTPSERVER]\r\nS=x,1,Pop2\r\n[POP3SERVERS]\r\nPop2=pop.up.test:1110,u,p,7,DIST,1,0,0\r\n"
             "Pop3=pop.up.test,u,p,7,DIST,1,0,0\r\n");
    // Neither -1 can come from this ini, so finding them again shows that items left out do not
    // overwrite the caller's values.
    pause = -1;
    method = -1;
    ASSERT_TRUE(CEmailBaseFunktion::GetPopBeforeSmtpAccount("S", host, port, user, password, pause, tls, method));
    EXPECT_EQ(port, 1110);
    EXPECT_EQ(pause, -1); // three items: no pause given
    EXPECT_EQ(tls, 0);
    EXPECT_EQ(method, -1);
}

// The strict form wants an address in angle brackets and takes the last pair, so "<a@x> <b@y>"
// gives b@y. The loose form reads a header line: it skips quoted names and comments, takes the
// first address, and needs the header name in front.
TEST_F(MailUsers, ExtractAddress) {
    struct Case {
        const char* text;
        bool loose;
        bool found;
        const char* address;
        int32_t size;
    } cases[] = {
        {"FROM:<anna@example.org> SIZE=12345", false, true, "anna@example.org", 12345},
        {"TO:< anna@example.org >", false, true, "anna@example.org", -1},
        {"TO:anna@example.org", false, false, "", -1},
        {"FROM:<>", false, false, "", -1},
        {"<a@x> <b@y>", false, true, "b@y", -1},
        {"<a@x", false, false, "", -1},
        {"From: \"Doe, John\" (work) john@example.org", true, true, "john@example.org", -1},
        {"anna@example.org", true, false, "", -1},
        {"To: a@x, b@y", true, true, "a@x", -1},
        {"From: John <john@example.org>", true, true, "john@example.org", -1},
        {"From: nobody", true, false, "", -1},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        // Stays -1 unless the text carries a SIZE parameter.
        int32_t size = -1;
        EXPECT_EQ(CEmailBaseFunktion::ExtractAddress(text, &size, c.loose), c.found) << c.text;
        if (c.found) {
            EXPECT_EQ(text, c.address);
        }
        EXPECT_EQ(size, c.size) << c.text;
    }
}

// Reply-To wins over From in either order, but just when it holds an address; "nobody" falls back
// to From. Folded lines are joined, and the search ends at the blank line, so a From in the body
// is ignored.
TEST_F(MailUsers, ReplyAddress) {
    struct Case {
        const char* message;
        bool found;
        const char* address;
    } cases[] = {
        {"From: a@x.test\r\nReply-To: r@x.test\r\n\r\nbody", true, "r@x.test"},
        {"Reply-To: <r@x.test>\r\nFROM: a@x.test\r\n\r\n", true, "r@x.test"},
        {"From: a@x.test\r\nReply-To: nobody\r\n\r\n", true, "a@x.test"},
        {"From: \"A, B\"\r\n <folded@x.test>\r\nSubject: s\r\n\r\n", true, "folded@x.test"},
        {"Subject: s\r\n\r\nFrom: body@x.test\r\n", false, ""},
        {"From: nobody\r\n\r\n", false, ""},
    };
    for (const Case& c : cases) {
        // Fresh for each row, since a failed search is expected to leave it empty.
        std::string address;
        EXPECT_EQ(CEmailBaseFunktion::GetReplyAddress(dir.Write("m", c.message), address), c.found) << c.message;
        EXPECT_EQ(address, c.address);
    }
    std::string address;
    EXPECT_FALSE(CEmailBaseFunktion::GetReplyAddress(dir.File("missing"), address));
}

} // namespace
