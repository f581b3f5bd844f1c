// Notice mails of the server: their bytes, the attachment and a failed delivery.
#include "MailFixture.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/MailUidValidity.h"
#include "server/ProcessGlobals.h"

#include <regex>

namespace {

class NoticeMailTest : public MailFixture {
protected:
    void SetUp() override {
        MailFixture::SetUp();
        g_LocalHostName = "host.test";
        WriteIni("RootUser=root@x.test\r\n[MAILUSER]\r\nUser1=root@x.test,root,pw,,1\r\n");
    }
    // Expects the first mail and the index as the mailbox's sole content, so it fits just after
    // the first notice. EXPECT is used because ASSERT cannot stand in a function that returns a
    // value.
    std::string Delivered() {
        EXPECT_EQ(Names(Mailbox()), (std::vector<std::string>{"In_00001.mai", "Mail3.db"}));
        return dir.Read("mail/User1/In_00001.mai");
    }
};

} // namespace

TEST_F(NoticeMailTest, PlainNoticeIsOneTextPartWithTheTextAsItsBody) {
    // CR and LF each become a space, so the Bcc stays inside the subject. The result is cut at 255
    // characters: "Line  Bcc: forged@x " takes 20 and leaves room for 235 of the 300 s.
    const std::string subject = "Line\r\nBcc: forged@x " + std::string(300, 's');
    ASSERT_TRUE(CEmailBaseFunktion::DeliverNoticeMail("root@x.test", subject, "Text\r\nas is", ""));
    const std::string notice = Delivered();
    const std::regex form("Message-Id: <[0-9]+\\.[0-9]+@Ixta-Server>\r\n"
                          "From: \"IXTA-SERVER\" <mailer-daemon@host\\.test>\r\n"
                          "To: <root@x\\.test>\r\n"
                          "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                          "[+-][0-9]{4}\r\n"
                          "Subject: Line  Bcc: forged@x s{235}\r\n"
                          "MIME-Version: 1\\.0\r\n"
                          "Content-Type: text/plain;\r\n    charset=\"iso-8859-1\"\r\n"
                          "Content-Transfer-Encoding: 8bit\r\n"
                          "X-Mailer: Ixta-Server\r\nX-Precedence: ixtamsg\r\n\r\n"
                          "Text\r\nas is");
    EXPECT_TRUE(std::regex_match(notice, form)) << notice;
    // Nothing is left in the store itself but the UIDVALIDITY its new index took.
    EXPECT_EQ(Names(Base()), (std::vector<std::string>{MailUidValidity::kFileName, "User1"}));
}

TEST_F(NoticeMailTest, AttachedMessageIsReferencedAndCopiedBetweenUniqueBoundaries) {
    const std::string original = "Subject: x\r\nMessage-ID: <abc.123@sender.test>\r\n\r\nhello\r\n";
    // The Message-ID in this file is what the notice must repeat in its References header.
    const std::string path = dir.Write("mail/Out_00003.err", original);
    ASSERT_TRUE(CEmailBaseFunktion::DeliverNoticeMail("root@x.test", "Bounce", "Failed", path));
    const std::string notice = Delivered();
    EXPECT_NE(notice.find("\r\nReferences: <abc.123@sender.test>\r\n"), std::string::npos) << notice;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(notice, found, std::regex("boundary=\"(----=_NextPart[^\"]+)\"")));
    const std::string boundary = found[1];
    // The 4 skips the CR LF CR LF between header and body.
    const std::string body = notice.substr(notice.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, "This is a multi-part message in MIME format.\r\n\r\n--" + boundary +
                        "\r\nContent-Type: text/plain;\r\n    charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: 8bit"
                        "\r\n\r\nFailed\r\n--" + boundary +
                        "\r\nContent-Type: message/rfc822;\r\n    name=\"OrginalEmail.eml\"\r\n"
                        "Content-Transfer-Encoding: 8bit\r\nContent-Disposition: attachment;\r\n"
                        "    filename=\"OrginalEmail.eml\"\r\n\r\n" + original + "\r\n--" + boundary + "--\r\n");

    // A second notice gets another id and boundary; a missing attachment an empty reference.
    ASSERT_TRUE(CEmailBaseFunktion::DeliverNoticeMail("root@x.test", "Bounce", "Failed", dir.File("gone")));
    const std::string second = dir.Read("mail/User1/In_00002.mai");
    EXPECT_NE(second.find("\r\nReferences: <>\r\n"), std::string::npos);
    // The closing quote makes this look for the whole boundary parameter, not for a longer one
    // that starts the same.
    EXPECT_EQ(second.find(boundary + "\""), std::string::npos);
}

// The recipient has no mailbox. The notice file must not stay behind in the store, and the log
// line is the one trace of it. No mailbox index is created here, so User1 stands alone.
TEST_F(NoticeMailTest, UndeliverableNoticeIsLoggedAndDeleted) {
    EXPECT_FALSE(CEmailBaseFunktion::DeliverNoticeMail("nobody@x.test", "Subject", "Text", ""));
    EXPECT_EQ(Names(Base()), std::vector<std::string>{"User1"});
    EXPECT_NE(ServerLog().find("Notice mail not deliverable, deleted: nobody@x.test"), std::string::npos);
}
