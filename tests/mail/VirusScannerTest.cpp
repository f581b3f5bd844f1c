// The virus scanner program and the split of a message into scanned parts.
#include "MailFixture.h"
#include "mail/CScannEmail.h"
#include "mail/MessagePartScanner.h"

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// The scanner: records its arguments and keeps a copy of each file it is
// given in "seen/"; a file holding the EICAR test text is reported (exit 1).
constexpr const char* kFakeScanner = R"SH(#!/bin/sh
for a in "$@"; do printf '[%s]\n' "$a" >> args.txt; done
for a in "$@"; do
  if [ -f "$a" ]; then
    n=$(ls seen | wc -l)
    cp "$a" "seen/$n-$(basename "$a")"
    grep -q 'EICAR-STANDARD-ANTIVIRUS-TEST-FILE' "$a" && exit 1
  fi
done
exit ${SCAN_EXIT:-0}
)SH";

class VirusScannerTest : public MailFixture {
protected:
    // The script writes args.txt and seen/ by relative names, and the tests read them in "scan
    // dir". They therefore rely on the scanner being started with its own folder as working
    // directory.
    void SetUp() override {
        MailFixture::SetUp();
        // The blank in the folder name is there to test the quoting of the program path. seen/
        // must exist beforehand, because the script copies into it without creating it.
        std::filesystem::create_directories(dir.File("scan dir/seen"));
        const std::string scanner = dir.Write("scan dir/scan.sh", kFakeScanner);
        chmod(scanner.c_str(), 0755);
        // A profile is the exit code that means clean, a comma, then the command line. $FILE$ is
        // replaced by the path of the file to scan.
        UseScanner("0,\"" + scanner + "\" -q $FILE$");
    }
    // The environment variable and the time limit belong to the whole process, so they would carry
    // over into the next test if they were not set back here.
    void TearDown() override {
        unsetenv("SCAN_EXIT");
        CScannEmail::SetScannerTimeLimit(300s);
        MailFixture::TearDown();
    }
    // The lines in more come before the [VIRUSSCANNER] header, so they fall into the same section
    // as the VirusScanner key.
    void UseScanner(const std::string& profile, const std::string& more = "") {
        WriteIni("VirusScanner=UserScanner\r\n" + more + "[VIRUSSCANNER]\r\nUserScanner=" + profile + "\r\n");
    }
    std::string Args() { return dir.Read("scan dir/args.txt"); }
    // The files the scanner saw, in order, by name after their number.
    std::vector<std::string> Seen() { return Names(dir.File("scan dir/seen")); }
    // The name must include the number the script puts in front, as returned by Seen(). The number
    // is the count of files already there, starting at 0.
    std::string SeenFile(const std::string& name) { return dir.Read("scan dir/seen/" + name); }
    std::string Message(const std::string& bytes) { return dir.Write("mail/Out_00001.mai", bytes); }
    // Lists the decoded parts still lying in the mail directory. The tests expect none after a
    // scan, whatever its result.
    std::vector<std::string> TempLeftovers() {
        std::vector<std::string> left;
        for (const std::string& name : Names(Base()))
            if (name.rfind("Temp", 0) == 0) left.push_back(name);
        return left;
    }

    CScannEmail scanner;
    // An empty recipient list for ScanMessage, for profiles that do not use the recipients.
    const std::vector<std::string> none;
};

} // namespace

TEST_F(VirusScannerTest, ExitCodeDecidesAndQuotedProgramPathStaysOneArgument) {
    const std::string file = dir.Write("mail/x.eml", "hello");
    EXPECT_FALSE(scanner.RunVirusScanner(file));
    // The script prints one pair of brackets per argument. Had the program path been split at its
    // blank, the script would not have run, and a split file path would show as more than these
    // two.
    EXPECT_EQ(Args(), "[-q]\n[" + file + "]\n");
    // The scanner process inherits the variable. The file holds no test text, so the script ends
    // with 5, which differs from the clean code 0 and counts as infected.
    setenv("SCAN_EXIT", "5", 1);
    EXPECT_TRUE(scanner.RunVirusScanner(file));
    EXPECT_NE(ServerLog().find("Virusscanner reported exit code: 5"), std::string::npos);
}

// Without a usable answer from a scanner the message counts as infected, so a broken profile holds
// mail back instead of letting it pass unscanned.
TEST_F(VirusScannerTest, ProfilesThatCannotScanAnswerInfected) {
    const std::string file = dir.Write("mail/x.eml", "hello");
    const std::string program = "\"" + dir.File("scan dir/scan.sh") + "\"";
    struct Case {
        std::string profile;
        bool infected;
    } cases[] = {
        {"0", true},                                    // no command line
        {"0,", true},                                   // empty command line
        {"-1," + program + " $FILE$", true},            // a negative clean code matches no exit code
        {"0," + dir.File("none.sh") + " $FILE$", true}, // cannot start
        {"0,\"" + dir.File("scan dir/scan.sh") + " $FILE$", true}, // unbalanced quote: no scan happened
        {"abc," + program + " $FILE$", false},          // no digits: clean code 0
    };
    for (const Case& c : cases) {
        // The same scanner object serves all cases, so the profile has to be read anew for each
        // run and not just once.
        UseScanner(c.profile);
        EXPECT_EQ(scanner.RunVirusScanner(file), c.infected) << c.profile;
    }
    // The log gathers the lines of the whole loop; this one stems from the case with the open
    // quote.
    EXPECT_NE(ServerLog().find("Unbalanced quots (\") in commandline of virus scanner."), std::string::npos);
}

TEST_F(VirusScannerTest, EmptyArgumentsAndRecipients) {
    const std::string file = dir.Write("mail/x.eml", "hello");
    const std::string program = "\"" + dir.File("scan dir/scan.sh") + "\"";
    // The two blanks after "a" give an empty argument. Within a longer argument $RECPTADDR$ is
    // replaced by the addresses joined with blanks; standing alone it becomes one argument per
    // recipient.
    UseScanner("0," + program + " a  --to=$RECPTADDR$ $RECPTADDR$ $FILE-SP$");
    // The second address starts with a dash, which a scanner could take for an option. It is
    // passed as "undefined" in both places.
    const std::vector<std::string> recipients{"one@x", "-two@x", "three@x"};
    EXPECT_FALSE(scanner.RunVirusScanner(file, &recipients));
    EXPECT_EQ(Args(), "[a]\n[]\n[--to=one@x undefined three@x]\n[one@x]\n[undefined]\n[three@x]\n[" + file + "]\n");
}

TEST_F(VirusScannerTest, ScannerPastTheLimitIsEnded) {
    // 300 ms against a script that sleeps 30 s: the scan can end in time only by being cut off. A
    // scan cut off has no result and so answers infected.
    CScannEmail::SetScannerTimeLimit(300ms);
    const std::string slow = dir.Write("slow.sh", "#!/bin/sh\nsleep 30\n");
    chmod(slow.c_str(), 0755);
    UseScanner("0," + slow + " $FILE$");
    EXPECT_TRUE(scanner.RunVirusScanner(dir.Write("mail/x.eml", "hello")));
    EXPECT_NE(ServerLog().find("Timeout by running Virus-scanner."), std::string::npos);
}

TEST_F(VirusScannerTest, UuencodedBlockIsDecodedScannedAndDeleted) {
    // "begin 666" with another mode is no block.
    const std::string path = Message("Subject: uu\r\n\r\ntext\r\nbegin 666 trojan.com\r\n#86)C\r\n`\r\nend\r\n"
                                     "begin 644 other.exe\r\n#86)C\r\nend\r\n");
    // The line "#86)C" starts with its length, '#' being 35 - 32 = 3 bytes, and the four
    // characters after it give "abc". The line with the single backquote has length 0 and ends the
    // data before "end".
    EXPECT_FALSE(scanner.ScanMessage(path, none));
    const std::vector<std::string> seen = Seen();
    // One copy of the whole message and one of the decoded block. A third would mean that the
    // block with mode 644 was decoded too.
    ASSERT_EQ(seen.size(), 2u);
    // The extension comes from the name in the begin line, so that a scanner which goes by file
    // types sees the right one.
    EXPECT_NE(seen[1].find(".com"), std::string::npos);
    EXPECT_EQ(SeenFile(seen[1]), "abc");
    EXPECT_TRUE(TempLeftovers().empty());
}

TEST_F(VirusScannerTest, MultipartBase64AttachmentIsFoundAndEndsTheScan) {
    const std::string path = Message(
        "Subject: x\r\nContent-Type: multipart/mixed;\r\n boundary=\"=_b1\"\r\n\r\n"
        "preamble\r\n--=_b1\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "plain text=20here\r\n--=_b1\r\nContent-Type: application/octet-stream;\r\n name=\"eicar.com\"\r\n"
        "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"eicar.com\"\r\n\r\n"
        "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNU\r\n"
        "LUZJTEUhJEgrSCo=\r\n--=_b1\r\nContent-Type: application/zip; name=\"later.zip\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nAAAA\r\n--=_b1--\r\n");
    // The whole message passes the script, since its base64 text does not contain the words
    // searched for. Only the decoded attachment triggers the find.
    EXPECT_TRUE(scanner.ScanMessage(path, none));
    const std::vector<std::string> seen = Seen();
    // The whole message, then the attachment alone; the quoted-printable part
    // without a name is not scanned, and nothing after the find is.
    ASSERT_EQ(seen.size(), 2u);
    // The message says "eicar.com", but the extension arrives in capitals.
    EXPECT_NE(seen[1].find(".COM"), std::string::npos);
    // "=" padding decodes to a zero byte.
    EXPECT_EQ(SeenFile(seen[1]),
              std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\0", 69));
    // The temporary file must also be removed when the find ends the scan early.
    EXPECT_TRUE(TempLeftovers().empty());
}

TEST_F(VirusScannerTest, SinglePartAndTruncatedPartsAreScannedAtTheirEnd) {
    struct Case {
        const char* message;
        const char* decoded;
    } cases[] = {
        // A single part naming a file: the body is the part, "--" ends it.
        {"Subject: x\r\nContent-Disposition: attachment; filename=\"a.exe\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nYWJj\r\n--\r\nZGVm\r\n",
         "abc"},
        // A boundary never repeated: the part still counts at the end.
        {"Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\nContent-Type: text/plain; name=\"n.txt\"\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\nsoft=\r\nbreak=41\r\n",
         "softbreakA\r\n"},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so that the script numbers from 0 again and seen[1] is the
        // decoded part of this message.
        std::filesystem::remove_all(dir.File("scan dir/seen"));
        std::filesystem::create_directories(dir.File("scan dir/seen"));
        EXPECT_FALSE(scanner.ScanMessage(Message(c.message), none)) << c.message;
        const std::vector<std::string> seen = Seen();
        ASSERT_EQ(seen.size(), 2u) << c.message;
        // In the first case the line after "--" is not decoded any more. In the second, "=" at the
        // line end joins "soft" and "break", =41 becomes "A", and the real line end stays.
        EXPECT_EQ(SeenFile(seen[1]), c.decoded) << c.message;
    }
    EXPECT_TRUE(TempLeftovers().empty());
}

TEST_F(VirusScannerTest, WholeMessageOnlyWhenAttachmentsAreNotScanned) {
    UseScanner("0,\"" + dir.File("scan dir/scan.sh") + "\" $FILE$", "VirusScanNoAttachment=1\r\n");
    const std::string path = Message("Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\n"
                                     "Content-Transfer-Encoding: base64\r\n\r\nYWJj\r\n--zz--\r\n");
    EXPECT_FALSE(scanner.ScanMessage(path, none));
    // The one file is the message itself; its base64 part is not written out for a scan of its
    // own.
    EXPECT_EQ(Seen().size(), 1u);
}

TEST(MessagePartNames, ExtensionsOfNamesAndBlocks) {
    struct Case {
        const char* text;
        const char* extension;
    } names[] = {
        {"=\"REPORT.PDF\"", ".PDF"},        {"=\"A.B.EXE\"; SIZE=3", ".EXE"}, {"=NOEXT", ".txt"},
        {"=\"OPEN.EXE", ".txt"},            {"=\"=?ISO-8859-1?Q?F=FC.EXE?=\"", ".EXE"},
        {"=\"=?UTF-8?B?X?= TAIL.ZIP\"", ".ZIP"},
    };
    // The text starts at the "=" after the parameter name and is in capitals. The last dot counts,
    // so A.B.EXE gives .EXE. Without a dot or without the closing quote the answer is .txt.
    // Encoded words are not decoded first; the extension is found in their raw text.
    for (const Case& c : names) EXPECT_EQ(MessagePartScanner::NameExtension(c.text), c.extension) << c.text;
    // Here the text is the rest of a begin line after the mode, with its leading blank. A name in
    // quotes may contain blanks, and an open quote again gives .txt.
    EXPECT_EQ(MessagePartScanner::BlockExtension(" file.com"), ".com");
    EXPECT_EQ(MessagePartScanner::BlockExtension(" \"my file.scr\""), ".scr");
    EXPECT_EQ(MessagePartScanner::BlockExtension(" \"open.scr"), ".txt");
    EXPECT_EQ(MessagePartScanner::BlockExtension(" noext"), ".txt");
}
