/*
 * Checks the decisions of the SMTP server about who may send, who receives copies and which mail
 * has priority, without a client talking to it. The tests first write their settings through the
 * fixture and then ask the server class for its answer. The rules for senders exempt from login
 * need a server object, built on the loopback address after the settings exist. The login, copy
 * and priority checks are static calls that work from the written settings alone.
 */
#include "mail/CSmtpServer.h"

#include "MailFixture.h"

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class CSmtpServerTest : public MailFixture {
protected:
    void SetUp() override {
        MailFixture::SetUp();
        CStdSocket::Startup();
    }
    void TearDown() override {
        // The server goes before the socket layer is cleaned up and before the base fixture is
        // torn down, the reverse of the order in which they were set up.
        server.reset();
        CStdSocket::Cleanup();
        MailFixture::TearDown();
    }
    // Writes the settings before constructing the server, so that the constructor can already find
    // them. The reference is valid until the next call or TearDown, as either one destroys the
    // object.
    CSmtpServer& Server(const std::string& settings) {
        WriteIni(settings);
        server = std::make_unique<CSmtpServer>(htonl(INADDR_LOOPBACK), 0);
        return *server;
    }
    // Turns recipients into plain strings, so one comparison covers address, local flag and order.
    static std::vector<std::string> Addresses(const std::vector<SmtpRecipient>& recipients) {
        std::vector<std::string> addresses;
        for (const SmtpRecipient& recipient : recipients)
            addresses.push_back(recipient.address + (recipient.local ? " local" : " remote"));
        return addresses;
    }
    std::unique_ptr<CSmtpServer> server;
};

TEST_F(CSmtpServerTest, NoAuthDomainsMatchTheDomainOrBelowIt) {
    // Neither a leading @ in the setting nor letter case matters. A match must begin at the @ or
    // at a dot: mail.partner.example passes, notpartner.example does not, and a listed domain in
    // front of the @ counts for nothing.
    CSmtpServer& smtp = Server("NoAuthDomain=partner.example,@Other.Example\r\nNoAuthIp=10.0.0.5\r\n");
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a@partner.example", true},     {"a@PARTNER.example", true},         {"a@mail.partner.example", true},
        {"a@other.example", true},       {"a@notpartner.example", false},     {"a@partner.example.evil.test", false},
        {"partner.example@x.test", false}, {"no-at-sign", false},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(smtp.IsNoAuthDomain(address), expected) << address;
    EXPECT_TRUE(smtp.IsNoAuthIp("10.0.0.5"));
    EXPECT_FALSE(smtp.IsNoAuthIp("10.0.0.50"));
}

TEST_F(CSmtpServerTest, LoginChecksExactNamesAndPasswords) {
    // The second user's entry ends after the login name and so has no password; an empty password
    // must not log that user in.
    WriteIni("[MAILUSER]\r\nUser1=demo@ixta.test,demo,Secret,,1\r\nUser2=short@ixta.test,short\r\n");
    std::string address;
    EXPECT_TRUE(CSmtpServer::CheckSmtpLogin("demo", "Secret", address));
    EXPECT_EQ(address, "demo@ixta.test");
    EXPECT_FALSE(CSmtpServer::CheckSmtpLogin("demo", "secret", address));
    EXPECT_FALSE(CSmtpServer::CheckSmtpLogin("Demo", "Secret", address));
    EXPECT_FALSE(CSmtpServer::CheckSmtpLogin("short", "", address));
}

TEST_F(CSmtpServerTest, BccSendCopiesAndDuplicates) {
    // The groups team and inner name each other, so expansion has to stop at a group it has
    // already visited. Direct entries come first, then the members of groups, and the empty entry
    // is skipped. User1 is reached directly and again through inner, so demo appears twice at this
    // stage.
    WriteIni("[MAILUSER]\r\nUser1=demo@ixta.test,demo,demo,,1\r\nUser2=two@ixta.test,two,two,,1\r\n"
             "[MAILUSERGROUP]\r\nteam=User2,archive@far.example,inner\r\ninner=team,User1\r\n"
             "[BCCSEND]\r\ndemo@ixta.test=team,User1,,copy@far.example\r\n");
    std::vector<SmtpRecipient> recipients;
    CSmtpServer::AddBccSendRecipients("demo@ixta.test", recipients);
    EXPECT_EQ(Addresses(recipients),
              (std::vector<std::string>{"demo@ixta.test local", "copy@far.example remote", "two@ixta.test local",
                                        "archive@far.example remote", "demo@ixta.test local"}));
    recipients.push_back({"copy@far.example", false});
    // The last occurrence of an address is the one kept: the first demo and the first copy go,
    // which leaves two, archive, demo, copy.
    CSmtpServer::RemoveDuplicateRecipients(recipients);
    EXPECT_EQ(Addresses(recipients), (std::vector<std::string>{"two@ixta.test local", "archive@far.example remote",
                                                               "demo@ixta.test local", "copy@far.example remote"}));
}

TEST_F(CSmtpServerTest, PriorityHeaderIsFoundWithoutRegardToCase) {
    WriteIni("MailPriorityHeader=X-Priority: 1,Importance: high\r\n");
    EXPECT_TRUE(CSmtpServer::HasPriorityHeader("Subject: s\r\nimportance: HIGH\r\n\r\n"));
    // The value has to match as well as the header name: priority 3 is not the configured 1.
    EXPECT_FALSE(CSmtpServer::HasPriorityHeader("Subject: s\r\nX-Priority: 3\r\n\r\n"));
}

} // namespace
