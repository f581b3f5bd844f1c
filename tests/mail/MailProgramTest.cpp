// Mail user programs: words, placeholders, working folder, exit codes and the time limit.
#include "MailFixture.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/MailProgramRunner.h"

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

class MailProgramTest : public MailFixture {
protected:
    void SetUp() override {
        MailFixture::SetUp();
        std::filesystem::create_directories(dir.File("my progs"));
        message = dir.Write("mail/Out_00001.mai",
                            "X-MailFr-Ixta-Server: a@b\r\nFrom: Sender <sender@example.org>\r\n\r\nbody\r\n");
    }
    void TearDown() override {
        // The limit is set through a static call and outlives the test, so a shortened one is put
        // back here for the tests that follow.
        CEmailBaseFunktion::SetMailProgramTimeLimit(60s);
        MailFixture::TearDown();
    }
    // A script in "my progs" that writes its folder and arguments to
    // "args.txt" there and ends with `exitCode`.
    std::string Script(int exitCode, const std::string& extra = "") {
        // The first redirect empties args.txt, so a second run leaves no old arguments. Each
        // argument gets brackets and a line of its own, which shows whether a word was split or
        // joined. `extra` runs after the recording and needs its own line end, or it would merge
        // with "exit".
        const std::string path = dir.Write("my progs/record.sh", "#!/bin/sh\npwd > args.txt\nfor a in \"$@\"; do "
                                                                 "printf '[%s]\\n' \"$a\" >> args.txt; done\n" +
                                                                     extra + "exit " + std::to_string(exitCode) + "\n");
        chmod(path.c_str(), 0755);
        // The path comes back quoted because "my progs" holds a blank and would otherwise be cut
        // in two.
        return "\"" + path + "\"";
    }
    std::string Recorded() { return dir.Read("my progs/args.txt"); }

    std::string message;
};

} // namespace

// Quotes stay in the words; they only keep blanks from cutting. Runs of blanks count as one for
// MailProgram, while Scanner makes an empty word of each extra one: "a  b " gives a, b or a, "",
// b. A blank at the end adds no word under either rule. An open quote fails at once for Scanner,
// but for MailProgram only if a blank follows it, so "open passes and "open more fails.
TEST(MailProgramWords, CutByBlanksOutsideQuotes) {
    using Rule = MailProgramRunner::CutRule;
    struct Case {
        const char* line;
        Rule rule;
        bool ok;
        std::vector<std::string> words;
    } cases[] = {
        {"prog a b", Rule::MailProgram, true, {"prog", "a", "b"}},
        {"\"/my progs/x\" $FILE$", Rule::MailProgram, true, {"\"/my progs/x\"", "$FILE$"}},
        {"a  b ", Rule::MailProgram, true, {"a", "b"}},
        {"a  b ", Rule::Scanner, true, {"a", "", "b"}},
        {" a", Rule::Scanner, true, {"", "a"}},
        {"x\"a b\"y c", Rule::Scanner, true, {"x\"a b\"y", "c"}},
        {"prog \"open", Rule::MailProgram, true, {"prog", "\"open"}},
        {"prog \"open", Rule::Scanner, false, {"prog"}},
        {"prog \"open more", Rule::MailProgram, false, {"prog"}},
        // The settings' Latin-1 and an editor's UTF-8 both become the file system's UTF-8.
        {"\"/opt/Pr\xFC" "fer\" $FILE$", Rule::MailProgram, true, {"\"/opt/Pr\xC3\xBC" "fer\"", "$FILE$"}},
        {"/opt/Pr\xC3\xBC" "fer -v", Rule::Scanner, true, {"/opt/Pr\xC3\xBC" "fer", "-v"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words;
        EXPECT_EQ(MailProgramRunner::CutWords(c.line, c.rule, words), c.ok) << c.line;
        // The words are compared for failed lines too: those cut before the open quote stay in the
        // list.
        EXPECT_EQ(words, c.words) << c.line;
    }
}

TEST(MailProgramWords, UnsafeAddressesBecomeUndefined) {
    for (const char* unsafe : {"", "-oProxyCommand=x", "a b@c", "a\"@b", "a'@b", "a\t@b", "a\x01@b"})
        EXPECT_EQ(MailProgramRunner::SafeAddress(unsafe), "undefined") << unsafe;
    EXPECT_EQ(MailProgramRunner::SafeAddress("user-1@example.org"), "user-1@example.org");
}

TEST_F(MailProgramTest, QuotedProgramRunsInItsFolderWithPlaceholdersAsSingleArguments) {
    // Only the script file is needed here; the command line below is built by hand.
    Script(0);
    const std::string line = "\"" + dir.File("my progs/record.sh") +
                             "\" pre$file$post \"$FILE$+$FILE-SP$\" $RECPTADDR$ --from=$SENDADDR$ $FILE-SP$";
    EXPECT_FALSE(CEmailBaseFunktion::RunMailProgram(line, message, "to@example.org", false, 0));
    // Placeholders match in any case and inside a longer word, and the quotes around a word are
    // gone from the argument. $FILE-SP$ is replaced only where it is the whole word: after
    // "$FILE$+" it stays as text.
    EXPECT_EQ(Recorded(), dir.File("my progs") + "\n[pre" + message + "post]\n[" + message + "+$FILE-SP$]\n" +
                              "[to@example.org]\n[--from=sender@example.org]\n[" + message + "]\n");
    // Exit code 0 with nothing to take is no problem worth a line.
    EXPECT_EQ(ServerLog().find("Call mailuser"), std::string::npos);
}

TEST_F(MailProgramTest, AddressesThatCouldBeOptionsOrWordsAreReplaced) {
    dir.Write("mail/Out_00001.mai", "Subject: no sender\r\n\r\nbody\r\n");
    // The message has no sender header and the recipient starts with a dash and holds a blank, so
    // both placeholders must yield one harmless word each.
    CEmailBaseFunktion::RunMailProgram(Script(0) + " $RECPTADDR$ $SENDADDR$", message,
                                       "-rf /", false, 0);
    EXPECT_EQ(Recorded(), dir.File("my progs") + "\n[undefined]\n[undefined]\n");
}

// The answer is true only if `take` is set and the exit code equals the expected one. The log line
// depends on the code alone: 3 is logged even when it was expected and the message taken, 0 never
// is.
TEST_F(MailProgramTest, ExitCodesTakeTheMessageOnlyWhenExpectedAndAllowed) {
    struct Case {
        int exitCode;
        bool take;
        int expected;
        bool answer;
        bool logged;
    } cases[] = {{0, true, 0, true, false}, {0, false, 0, false, false}, {3, true, 3, true, true},
                 {3, true, 0, false, true}, {3, false, 3, false, true}};
    for (const Case& c : cases) {
        const std::string program = Script(c.exitCode);
        // Three cases end with code 3, so a line left by an earlier one would pass for the current
        // one's.
        std::filesystem::remove(dir.File("Logfiles/Server.log"));
        EXPECT_EQ(CEmailBaseFunktion::RunMailProgram(program, message, "a@b", c.take, c.expected), c.answer)
            << c.exitCode << c.take << c.expected;
        const bool logged =
            ServerLog().find("Call mailuser programm returns: " + std::to_string(c.exitCode)) != std::string::npos;
        EXPECT_EQ(logged, c.logged) << c.exitCode;
    }
}

// `take` is true and 0 is expected throughout, so false can come only from the failure itself. The
// cases are an empty line, a program that doesn't exist (error 2, ENOENT) and a quote that is
// never closed.
TEST_F(MailProgramTest, ProgramFailuresAnswerFalseWithTheirLogLine) {
    EXPECT_FALSE(CEmailBaseFunktion::RunMailProgram("", message, "a@b", true, 0));
    EXPECT_FALSE(CEmailBaseFunktion::RunMailProgram(dir.File("missing") + " x", message, "a@b", true, 0));
    EXPECT_FALSE(CEmailBaseFunktion::RunMailProgram("\"" + dir.File("my progs/record.sh") + " x", message, "a@b",
                                                    true, 0));
    const std::string log = ServerLog();
    EXPECT_NE(log.find("Unable to start programm. Error: 2"), std::string::npos) << log;
    EXPECT_NE(log.find("Unbalanced quots (\") in commandline of virus scanner."), std::string::npos);
}

TEST_F(MailProgramTest, ProgramPastTheLimitIsEndedAndRefused) {
    CEmailBaseFunktion::SetMailProgramTimeLimit(300ms);
    // The script would end with the expected code 0 and be answered with true if it were left to
    // finish its sleep.
    const std::string program = Script(0, "sleep 30\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(CEmailBaseFunktion::RunMailProgram(program, message, "a@b", true, 0));
    // Ten seconds lie far above the 300 ms limit, which leaves room for a slow machine, and well
    // below the 30 s sleep, which shows that the program was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const std::string log = ServerLog();
    EXPECT_NE(log.find("Call mailuser programm terminated because of timeout."), std::string::npos);
    // A program ended by the limit is logged with 259 in place of an exit code of its own.
    EXPECT_NE(log.find("Call mailuser programm returns: 259"), std::string::npos);
}

TEST_F(MailProgramTest, ProgramWithoutFolderRunsInTheDaemonsFolder) {
    const std::string path = dir.Write("here.sh", "#!/bin/sh\npwd > where.txt\n");
    chmod(path.c_str(), 0755);
    // The bare name is found in the current folder, which the fixture has set to the temporary
    // one. The script has no exit line, so it ends with the status of pwd, 0, and the message
    // counts as taken.
    EXPECT_TRUE(CEmailBaseFunktion::RunMailProgram("here.sh", message, "a@b", true, 0));
    EXPECT_EQ(dir.Read("where.txt"), dir.Path() + "\n");
}
