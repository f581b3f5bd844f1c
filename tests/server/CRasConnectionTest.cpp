/*
 * Drives a dial-up line through dialling, idling, drops and hang-ups against a scripted dialer,
 * then checks its state, the dialer's call list, the programs it ran and its log. The clock moves
 * when a test advances it, while the line's watchdog reacts on its own in real time, so checks on
 * its work poll through WaitFor. Files in the test folder steer the dialer: one written before a
 * call sets its answer, and removing the .up file plays a lost line. The last test needs no line
 * and covers the splitting of command lines.
 */
#include "DialUpFixture.h"

namespace {

// A line of its own per test, on the fixture's scripted dialer and clock.
class CRasConnectionTest : public DialUpFixture {
protected:
    void SetUp() override {
        DialUpFixture::SetUp();
        line = std::make_unique<CRasConnection>();
        // The base is set up by now, since the attaching uses what it prepares. The entry below
        // needs name, user and password, or Dial refuses it with code 599.
        AttachScriptedDialer(*line);
        line->SetEntry("Provider", "user", "secret");
    }
    void TearDown() override {
        // The line goes first, while the folder and dialer it works on still exist.
        line.reset();
        DialUpFixture::TearDown();
    }
    // A shell script that appends its name to programs.log.
    std::string MarkerProgram(const std::string& name) {
        // Appending keeps the order of the runs and would show a second run as a second line. The
        // single quotes keep a path with blanks in one piece.
        std::string script = dir.Write(name + ".sh", "echo " + name + " >> '" + dir.File("programs.log") + "'\n");
        // Started through the shell, the script needs no execute permission.
        return "/bin/sh " + script;
    }
    // Must read as empty while no program has run, which the take-over test relies on.
    std::string Programs() { return dir.Read("programs.log"); }
    void Advance(int64_t seconds) { clock += seconds; }

    std::unique_ptr<CRasConnection> line;
};

TEST_F(CRasConnectionTest, IdleLineIsHungUpByTheWatchdogWithBothPrograms) {
    // The first number is the idle limit in seconds, the second the delay before a new dial.
    line->SetTimeouts(5, 0);
    line->SetCommand(MarkerProgram("after"), true);
    line->EnableCommand(true, true);
    line->SetCommand(MarkerProgram("before"), false);
    line->EnableCommand(true, false);

    ASSERT_TRUE(line->Dial());
    EXPECT_EQ(line->GetAddress(), platform::ScriptedDialer::kDefaultLocal);
    // The program is a process of its own, so its line may arrive after Dial has returned.
    ASSERT_TRUE(WaitFor([&] { return Programs() == "after\n"; }));
    ASSERT_TRUE(WaitFor([&] { return line->IdleCountdown() == 5; }));
    Advance(3);
    // 5 seconds less the 3 that passed leave 2.
    ASSERT_TRUE(WaitFor([&] { return line->IdleCountdown() == 2; }));

    // Traffic restarts the count; a holder stops it.
    line->MarkActivity();
    ASSERT_TRUE(WaitFor([&] { return line->IdleCountdown() == 5; }));
    line->AddUser();
    // -2 is the reading of a line that is up but not counting down; -1, further below, that of a
    // line that is down.
    ASSERT_TRUE(WaitFor([&] { return line->IdleCountdown() == -2; }));
    Advance(10);
    // Ten seconds are twice the limit, so a watchdog that ignored the holder would hang up during
    // this pause.
    line->Pause(10);
    EXPECT_TRUE(line->IsConnected());

    EXPECT_EQ(line->RemoveUser(), 0);
    EXPECT_EQ(line->RemoveUser(), 0); // never below 0
    // No further Advance is needed: the 10 seconds that passed under the holder already exceed the
    // limit of 5 once the last user is gone.
    ASSERT_TRUE(WaitFor([&] { return !line->IsConnected(); }));
    // Read without waiting, so the second program must have done its work before the line reads as
    // down.
    EXPECT_EQ(Programs(), "after\nbefore\n");
    EXPECT_EQ(line->GetAddress(), "0.0.0.0");
    EXPECT_EQ(line->IdleCountdown(), -1);
    // 3 seconds before the holder came and 10 under it.
    EXPECT_EQ(line->OnlineSeconds(), 13);
    EXPECT_EQ(Calls(), "dial Provider user\nhangup Provider\n");
    // The log holds the umlaut as the single byte DC; the blank after it ends the hex escape.
    EXPECT_NE(FlushedLog().find("DF\xDC Verbindung beendet."), std::string::npos);
}

TEST_F(CRasConnectionTest, NoIdleTimeoutKeepsTheLine) {
    line->SetTimeouts(1, 0);
    line->SetNoIdleTimeout(1);
    ASSERT_TRUE(line->Dial());
    Advance(100);
    // 100 seconds against a limit of 1 would have ended the line long ago if the count were
    // running.
    ASSERT_TRUE(WaitFor([&] { return line->IdleCountdown() == -2; }));
    line->Pause(10);
    EXPECT_TRUE(line->IsConnected());
}

TEST_F(CRasConnectionTest, ADroppedLineIsLoggedAndRedialledOnce) {
    line->SetTimeouts(100, 0);
    line->SetRedial(1);
    line->SetRetries(0); // still one attempt after a drop
    ASSERT_TRUE(line->Dial());
    // Written after the first dial has succeeded, so it is the redial that meets the failure.
    Script("Provider.dial", "fail 715\n");
    Advance(7);
    line->Pause(2);
    std::filesystem::remove(dir.File("dialer/Provider.up"));

    ASSERT_TRUE(WaitFor([&] { return Count(Calls(), "dial ") == 2; }));
    ASSERT_TRUE(WaitFor([&] { return !line->IsConnected(); }));
    // Leaves time for a third dial, which must not come.
    line->Pause(5);
    EXPECT_EQ(Count(Calls(), "dial "), 2);
    EXPECT_GE(line->OnlineSeconds(), 7);
    // The failed redial is logged after the dialer has answered, which may
    // be a moment after the line already reads as down.
    for (const char* text : {"DF\xDC Verbindung von einem anderen Programm beendet.",
                             "RAS - Error 'The far end stopped answering.'"})
        EXPECT_TRUE(WaitFor([&] { return FlushedLog().find(text) != std::string::npos; })) << text;

    // The next drop is redialled with success.
    ASSERT_TRUE(line->Dial());
    // The scripted failure served one call, so the dial just made, the third, succeeded. Losing
    // the line again must bring the fourth.
    std::filesystem::remove(dir.File("dialer/Provider.up"));
    // Both conditions are needed, as the call is listed before the line reads as connected.
    ASSERT_TRUE(WaitFor([&] { return Count(Calls(), "dial ") == 4 && line->IsConnected(); }));
    // The line is logged right after the dial returns.
    EXPECT_TRUE(WaitFor([&] {
        return FlushedLog().find("DF\xDC Verbindung mit \"Provider\" hergestellt.") != std::string::npos;
    }));
}

TEST_F(CRasConnectionTest, ADroppedLineWithoutRedialLetsTheUsersGo) {
    line->SetTimeouts(100, 0);
    ASSERT_TRUE(line->Dial());
    line->AddUser();
    std::filesystem::remove(dir.File("dialer/Provider.up"));
    ASSERT_TRUE(WaitFor([&] { return !line->IsConnected(); }));
    EXPECT_EQ(line->RemoveUser(), 0);
    EXPECT_EQ(line->IdleCountdown(), -1);
    // SetRedial was not called, so the count stays at the dial made by the test itself.
    EXPECT_EQ(Count(Calls(), "dial "), 1);
}

TEST_F(CRasConnectionTest, ADialWaitsOutTheRedialDelay) {
    line->SetTimeouts(100, 30);
    ASSERT_TRUE(line->Dial());
    line->HangUp();

    std::atomic<bool> done{false};
    // Dial blocks until the delay is over, so it needs a thread of its own while the test moves
    // the clock.
    std::thread dialler([&] { done = line->Dial(); });
    line->Pause(10);
    Advance(30);
    line->Pause(10);
    // The delay must be exceeded: 30 seconds after the hang-up the dial still waits, at 31 it goes
    // out.
    EXPECT_FALSE(done);
    EXPECT_EQ(Count(Calls(), "dial "), 1);
    Advance(1);
    // Joined before the checks, so the call list is complete when it is counted.
    dialler.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(Count(Calls(), "dial "), 2);
}

TEST_F(CRasConnectionTest, ALineAlreadyUpIsTakenOverWithoutPrograms) {
    line->SetCommand(MarkerProgram("after"), true);
    line->EnableCommand(true, true);
    line->SetCommand(MarkerProgram("before"), false);
    line->EnableCommand(true, false);
    line->SetTimeouts(0, 0);
    // An .up file that exists before the dial stands for a connection some other program has made.
    Script("Provider.up", "10.1.1.2 10.1.1.1\n");

    ASSERT_TRUE(line->Dial());
    EXPECT_TRUE(line->IsAdopted());
    // Starts at -1 so that the 0 below proves the code was written.
    int32_t code = -1;
    // The same text and code as for a second dial on an own line, but here Dial returns true.
    EXPECT_EQ(line->GetLastError(&code), "Allready connected.");
    EXPECT_EQ(code, 0);
    Advance(50);
    ASSERT_TRUE(WaitFor([&] { return line->IdleCountdown() == -2; }));
    EXPECT_TRUE(line->IsConnected());

    line->HangUp();
    EXPECT_FALSE(line->IsConnected());
    // Hanging up an adopted line lets go of it without ending the connection: the file stays and
    // the dialer is not called.
    EXPECT_TRUE(LineFileExists("Provider"));
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(Programs(), "");
    std::string log = FlushedLog();
    EXPECT_NE(log.find("DF\xDC Verbindung bereits hergestellt."), std::string::npos);
    EXPECT_EQ(log.find("DF\xDC Verbindung beendet."), std::string::npos);
}

TEST_F(CRasConnectionTest, DialFailuresLeaveTheirNumberAndText) {
    struct Case {
        const char* name;
        const char* script;
        int32_t code;
        const char* text;
        bool hungUp;
    };
    // A "half" answer fails after the link exists, so Dial must hang it up again; a "fail" answer
    // leaves nothing to hang up. The dialer has no text for 4711, so the text is empty but the
    // number is kept.
    const Case cases[] = {
        {"plain failure", "fail 715\n", 715, "The far end stopped answering.", false},
        {"half-made link", "half 719\n", 719, "Authentication with the far end failed (check user name and password).",
         true},
        {"unknown number", "fail 4711\n", 4711, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that the hang-ups counted below belong to this one.
        dir.Write("dialer/calls.log", "");
        Script("Provider.dial", c.script);
        EXPECT_FALSE(line->Dial());
        int32_t code = 0;
        EXPECT_EQ(line->GetLastError(&code), c.text);
        EXPECT_EQ(code, c.code);
        EXPECT_FALSE(line->IsConnected());
        EXPECT_FALSE(LineFileExists("Provider"));
        EXPECT_EQ(Count(Calls(), "hangup "), c.hungUp ? 1 : 0);
    }
}

TEST_F(CRasConnectionTest, IncompleteEntryDoubleDialAndMissingDialer) {
    int32_t code = 0;
    // An empty password alone makes the entry incomplete.
    line->SetEntry("Provider", "user", "");
    EXPECT_FALSE(line->Dial());
    EXPECT_EQ(line->GetLastError(&code), "Dail entry's in configuration not complet.");
    EXPECT_EQ(code, 599);

    line->SetEntry("Provider", "user", "secret");
    ASSERT_TRUE(line->Dial());
    // Refused because this object already holds the line; the code is 0 all the same.
    EXPECT_FALSE(line->Dial());
    EXPECT_EQ(line->GetLastError(&code), "Allready connected.");
    EXPECT_EQ(code, 0);
    line->HangUp();

    setenv("IXTA_DIALER", ("script:" + dir.File("no-such-folder")).c_str(), 1);
    // No scripted dialer is attached to this one, so it depends on the variable, which names a
    // folder that does not exist.
    CRasConnection unbound;
    EXPECT_FALSE(unbound.Dial());
    EXPECT_EQ(unbound.GetLastError(&code), "RASAPI32.DLL not found or loaded.");
    EXPECT_EQ(code, 598);
    // The variable belongs to the whole process and would otherwise reach later tests.
    unsetenv("IXTA_DIALER");
}

TEST_F(CRasConnectionTest, HangUpFailuresAreLoggedAndTheLineLetGo) {
    ASSERT_TRUE(line->Dial());
    Script("Provider.hangup", "627\n");
    line->HangUp();
    // The line reads as down although the dialer refused, so a failed hang-up cannot block the
    // next dial.
    EXPECT_FALSE(line->IsConnected());
    int32_t code = 0;
    EXPECT_EQ(line->GetLastError(&code), "The line could not be hung up.");
    EXPECT_EQ(code, 627);
    std::string log = FlushedLog();
    EXPECT_NE(log.find("Error terminating ras connection: The line could not be hung up."), std::string::npos);
    EXPECT_NE(log.find("Error terminating ras connection: WATCH-DOG Timer timed out!"), std::string::npos);
    EXPECT_NE(log.find("DF\xDC Verbindung beendet."), std::string::npos);
}

TEST_F(CRasConnectionTest, OnlineTimeGoesToRasTimeLogWhenTheEntryChanges) {
    // The limit lies far above the 3725 seconds below, so the watchdog cannot end the line first.
    line->SetTimeouts(10000, 0);
    ASSERT_TRUE(line->Dial());
    Advance(3725);
    line->HangUp();
    EXPECT_EQ(line->OnlineSeconds(), 3725);
    line->SetEntry("Provider", "user", "secret"); // same entry: nothing written
    line->SetEntry("Other", "user", "secret");
    line->SetEntry("Other", "user", "secret");
    // Changing the entry writes the total and starts the count again at 0.
    EXPECT_EQ(line->OnlineSeconds(), 0);
    line->LogTotalTime(); // nothing counted: nothing written
    std::string log = FlushedLog("RasTime.log");
    EXPECT_EQ(Count(log, "Total Ras-Time: "), 1);
    // 3725 seconds are 1 hour (3600), 2 minutes (120) and 5 seconds.
    EXPECT_NE(log.find("Total Ras-Time: 01:02:05 -> \"Provider\""), std::string::npos);
}

TEST_F(CRasConnectionTest, ProgramsThatCannotRunAreLogged) {
    line->SetCommand("/no/such/program --flag", true);
    line->EnableCommand(true, true);
    // A program that cannot start does not fail the dial.
    ASSERT_TRUE(line->Dial());
    line->HangUp();
    // Replaces the command alone; it is still enabled from above.
    line->SetCommand("/bin/echo \"unbalanced text", true);
    ASSERT_TRUE(line->Dial());
    std::string log = FlushedLog();
    EXPECT_NE(log.find("Unable to start Programm. Error: 267"), std::string::npos); // its folder is missing
    EXPECT_NE(log.find("Unbalanced double quotes in command line: /bin/echo \"unbalanced text"), std::string::npos);
}

TEST(CRasConnectionCommandLine, SplitsAtBlanksKeepingQuotedParts) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
        const char* folder;
    };
    // Quotes stay part of the word and blanks inside them do not split it. Two blanks in a row
    // give an empty word between them. The folder is the first word up to its last slash, so a
    // quoted path keeps its opening quote, and a word without a slash gives an empty folder.
    const Case cases[] = {
        {"\"C:\\Program Files\\Dial\\after.exe\" -x", {"\"C:\\Program Files\\Dial\\after.exe\"", "-x"},
         "\"C:\\Program Files\\Dial"},
        {"/usr/local/bin/online.sh up  now", {"/usr/local/bin/online.sh", "up", "", "now"}, "/usr/local/bin"},
        {"script \"a b\"c d", {"script", "\"a b\"c", "d"}, ""},
        {"single", {"single"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> words;
        ASSERT_TRUE(CRasConnection::SplitCommandLine(c.line, words));
        EXPECT_EQ(words, c.words);
        EXPECT_EQ(CRasConnection::WorkingFolderOf(words.front()), c.folder);
    }
    std::vector<std::string> words;
    EXPECT_FALSE(CRasConnection::SplitCommandLine("prog \"open end", words));
}

} // namespace
