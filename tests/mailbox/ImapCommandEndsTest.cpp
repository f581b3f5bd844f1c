// How COPY, STORE and APPEND end when they can't do all that was asked:
// the response code tells the client what to do, and nothing is answered
// OK that the store did not keep.
#include "foundation/CSettings.h"
#include "mailbox/ImapSessionFixture.h"

#include <filesystem>
#include <string>

namespace {

class ImapCommandEndsTest : public ImapSessionFixture {
protected:
    void SetUp() override {
        ImapSessionFixture::SetUp();
        dir.Write("Settings.ini", "[IMAPFLAGS]\r\n");
        CSettings(dir.File("Settings.ini").c_str()).LoadFile();
        std::filesystem::create_directory(Mailbox() + "/Archive");
        for (int n = 1; n <= 2; ++n) Touch(File(n), "Subject: " + std::to_string(n) + "\r\n\r\nbody\r\n");
        ASSERT_NE(Run("S SELECT INBOX").find("S OK"), std::string::npos);
        ASSERT_NE(Run("A STATUS Archive (MESSAGES)").find("A OK"), std::string::npos);
    }
    std::string File(int n) const { return Mailbox() + "/In_0000" + std::to_string(n) + ".mai"; }
};

// [TRYCREATE] only where CREATE would help: the target is missing.
TEST_F(ImapCommandEndsTest, CopyNamesWhatFailed) {
    EXPECT_EQ(Run("C COPY 1 Nowhere"), "C NO [TRYCREATE] copy to that mailbox failed\r\n");
    std::filesystem::remove(File(2));
    std::filesystem::create_directory(File(2));
    EXPECT_EQ(Run("C COPY 1:2 Archive"), "C NO [UNAVAILABLE] Some of the requested messages could not be read\r\n");
    std::filesystem::remove(File(2));
    EXPECT_EQ(Run("C COPY 1:2 Archive"), "C NO [EXPUNGEISSUED] Some of the requested messages no longer exist\r\n");
    EXPECT_EQ(Run("C COPY 1 Archive"), "C OK COPY completed\r\n");
}

// A STORE of a keyword the registry can't keep is refused and changes
// nothing; an APPEND stores its message with the flags that can be kept.
TEST_F(ImapCommandEndsTest, AKeywordTheRegistryCanNotKeepIsRefusedByStoreAndLeftOutByAppend) {
    for (const char* keyword : {"#tag", ";tag"}) {
        EXPECT_EQ(Run(std::string("T STORE 1 +FLAGS (\\Seen ") + keyword + ")"),
                  "T NO [CANNOT] keyword can't be stored\r\n")
            << keyword;
        EXPECT_EQ(Run(std::string("A APPEND Archive (\\Flagged ") + keyword + ") {6}\r\nhello!").substr(0, 16),
                  "A OK [APPENDUID ")
            << keyword;
    }
    EXPECT_EQ(Run("F FETCH 1 FLAGS"), "* 1 FETCH (FLAGS (\\Recent))\r\nF OK FETCH completed\r\n");
    ASSERT_NE(Run("E EXAMINE Archive").find("* 2 EXISTS"), std::string::npos);
    EXPECT_EQ(Run("F FETCH 1:2 FLAGS"), "* 1 FETCH (FLAGS (\\Flagged))\r\n* 2 FETCH (FLAGS (\\Flagged))\r\n"
                                         "F OK FETCH completed\r\n");
    ASSERT_NE(Run("S SELECT INBOX").find("S OK"), std::string::npos);
    EXPECT_EQ(Run("T STORE 1 +FLAGS (a#b)"), "* 1 FETCH (FLAGS (a#b))\r\nT OK STORE completed\r\n");
    EXPECT_EQ(Run("T STORE 1 -FLAGS (#tag)").substr(0, 10), "* 1 FETCH ");
}

} // namespace
