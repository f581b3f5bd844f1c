/*
 * Drives the dial-up operations of a service against a scripted dialer and a hand-set clock, with
 * no modem. A test writes an ini and perhaps a dialer script, then calls DialOnDemand,
 * RequestHangUp or SelectRasEntry. It reads the outcome from the server's pending requests, the
 * globals for proxy and DNS, the dialer's call log and the log files. The line g_RasConnection and
 * the dial lock belong to the process, not to the server, so they outlast a rebuilt server and
 * have to be reset between cases. The ini must be in place before the call that depends on it.
 */
#include "DialUpFixture.h"
#include "server/CScheduler.h"
#include "foundation/SslBinding.h"
#include "platform/RegistryStore.h"

namespace {

// One phone-book entry line: every weekday, all day, unless told otherwise.
std::string Entry(const std::string& key, const std::string& name, const std::string& mark,
                  const std::string& days = "1,1,1,1,1,1,1", const std::string& from = "00:00",
                  const std::string& to = "23:59", const std::string& extra = ",,") {
    // `extra` holds fields 3 and 4, the master proxy's host and port.
    return key + "=" + name + ",user,secret" + extra + "," + days + "," + from + "," + to + ",," + mark + "\r\n";
}

// `more` and `entries` both land in [RASPARAMETER], right behind UseRas. Settings of other
// sections have to be appended to the result, as a section header inside `more` would cut the
// entries off from [RASPARAMETER].
std::string Ini(const std::string& entries, const std::string& more = "", const std::string& useRas = "1") {
    return "[SERVERADAPTER]\r\nNumberThreads=2\r\n[DNSPARAMETER]\r\nDnsServer=192.0.2.53\r\n"
           "[PROXYSERVER]\r\nMasterProxy=cfgproxy,3128,,\r\n[RASPARAMETER]\r\nUseRas=" +
           useRas + "\r\n" + more + entries;
}

class DialOnDemandTest : public DialUpFixture {};

TEST_F(DialOnDemandTest, DialsOnceAndRaisesTheOnConnectRequests) {
    WriteIni(Ini(Entry("RasConn1", "Provider", "#1"), "RasNrOfRetryes=2\r\n") +
             "[MAILPARAMETER]\r\nSendWhenOnline=1\r\nFetchWhenOnline=1\r\nFetchAfterSend=0\r\n"
             "[NEWSSERVER]\r\nSyncGroupWhenOnline=1\r\n[SNTPSERVER]\r\nEveryOnline=1\r\n");

    // The first argument stands for a mail job and the third for a news job, as the hang-up test
    // below uses them; all zeros is a request no job holds.
    ASSERT_TRUE(service->DialOnDemand(0, 0, 0));
    EXPECT_TRUE(service->IsOnline());
    EXPECT_EQ(service->GetDialUpAddress(), platform::ScriptedDialer::kDefaultLocal);
    EXPECT_EQ(g_LastDialUpAddress.Get(), platform::ScriptedDialer::kDefaultLocal);
    EXPECT_EQ(GetDialUpLocalAddress(), platform::ScriptedDialer::kDefaultLocal);
    // The entry's empty proxy fields replace the configured cfgproxy, while its empty DNS field
    // leaves the configured DNS server in force.
    EXPECT_EQ(g_MasterProxy.Get(), ",,,");
    EXPECT_EQ(g_DnsServer.Get(), "192.0.2.53");
    EXPECT_TRUE(server->IsMailSendPending());
    EXPECT_TRUE(server->IsMailFetchPending());
    EXPECT_TRUE(server->IsNewsFetchPending());
    EXPECT_FALSE(server->IsNewsSendPending());
    EXPECT_TRUE(server->IsSntpPending());

    // A line that is up is used as it is.
    ASSERT_TRUE(service->DialOnDemand(0, 0, 0));
    EXPECT_EQ(Count(Calls(), "dial Provider user"), 1);
    // \xDC is the single-byte code of the capital U umlaut; the space after it ends the hex
    // escape. Reading the log also stops it, so this comes after the dialling.
    EXPECT_NE(FlushedLog().find("DF\xDC Verbindung mit \"Provider\" hergestellt."), std::string::npos);
}

TEST_F(DialOnDemandTest, FetchAfterSendLeavesTheFetchToTheScheduler) {
    // With FetchAfterSend=1 only the sending is raised when the line comes up, although
    // FetchWhenOnline is set too. No [SNTPSERVER] section is given, so no time request is raised
    // either.
    WriteIni(Ini(Entry("RasConn1", "Provider", "#1"), "RasNrOfRetryes=1\r\n") +
             "[MAILPARAMETER]\r\nSendWhenOnline=1\r\nFetchWhenOnline=1\r\nFetchAfterSend=1\r\n");
    ASSERT_TRUE(service->DialOnDemand(0, 0, 0));
    EXPECT_TRUE(server->IsMailSendPending());
    EXPECT_FALSE(server->IsMailFetchPending());
    EXPECT_FALSE(server->IsSntpPending());
}

// RasNrOfRetryes counts the attempts for one entry, and the mark's number plus one names the next
// entry. First (#1) fails twice, Second (#2) fails twice, Third (#3) has no script and connects:
// five dials and four logged errors.
TEST_F(DialOnDemandTest, RetriesEachEntryThenFallsBackAlongTheSequence) {
    // The third entry carries its own proxy (host and port) and DNS server.
    WriteIni(Ini(Entry("RasConn1", "First", "#1") + Entry("RasConn2", "Second", "#2") +
                     "RasConn3=Third,user,secret,up.example,8080,1,1,1,1,1,1,1,00:00,23:59,198.51.100.53,#3,pu,pp\r\n",
                 "RasNrOfRetryes=2\r\n"));
    Script("First.dial", "fail 715\nfail 715\n");
    Script("Second.dial", "fail 708\nfail 708\n");

    ASSERT_TRUE(service->DialOnDemand(0, 0, 0));
    EXPECT_EQ(Calls(), "dial First user\ndial First user\ndial Second user\ndial Second user\ndial Third user\n");
    // Put together from fields 3 and 4, before the weekdays, and the two fields behind the mark.
    // The DNS server comes from the field just before the mark and overrides the configured one.
    EXPECT_EQ(g_MasterProxy.Get(), "up.example,8080,pu,pp");
    EXPECT_EQ(g_DnsServer.Get(), "198.51.100.53");
    std::string log = FlushedLog();
    EXPECT_EQ(Count(log, "RAS - Error '"), 4);
    EXPECT_NE(log.find("RAS - Error 'The far end stopped answering.'"), std::string::npos);
}

// After #2 the chain looks for number 3, finds no entry and gives up with the log line checked at
// the end.
TEST_F(DialOnDemandTest, AChainThatRunsOutLogsNoEntryAndFails) {
    WriteIni(Ini(Entry("RasConn1", "First", "#1") + Entry("RasConn2", "Second", "#2"), "RasNrOfRetryes=1\r\n"));
    Script("First.dial", "fail 715\n");
    Script("Second.dial", "fail 715\n");
    EXPECT_FALSE(service->DialOnDemand(0, 0, 0));
    EXPECT_FALSE(service->IsOnline());
    int number = 0;
    // The error of the last failed dial can still be read after the chain has ended; the null
    // pointer leaves out the text.
    EXPECT_TRUE(service->GetDialUpError(nullptr, &number));
    EXPECT_EQ(number, 715);
    EXPECT_NE(FlushedLog().find("Keine DF\xDC Parameter gefunden."), std::string::npos);
}

// The next entry is found by number, so a chain could come back to where it began and dial for
// ever. Both cases must stop after one dial: x-1 would go on to 0, and #5 goes on to 6, which no
// entry has.
TEST_F(DialOnDemandTest, ChainsThatLeadBackEnd) {
    struct Case {
        const char* name;
        std::string entries;
        int dials;
    };
    const Case cases[] = {
        // The mark's number -1 leads to number 0, which would choose afresh.
        {"minus one", Entry("RasConn1", "Loop", "x-1"), 1},
        // Two entries with the same number: the second is never reached by number.
        {"same number", Entry("RasConn1", "Loop", "#5") + Entry("RasConn2", "Twin", "#5"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteIni(Ini(c.entries, "RasNrOfRetryes=1\r\n"));
        // The call log grows over the cases, so it is emptied for the count to cover this case
        // alone.
        dir.Write("dialer/calls.log", "");
        // More failures than the one dial expected, so that a chain coming back to Loop would show
        // up as further dials.
        Script("Loop.dial", "fail 715\nfail 715\nfail 715\n");
        EXPECT_FALSE(service->DialOnDemand(0, 0, 0));
        EXPECT_EQ(Count(Calls(), "dial "), c.dials);
    }
}

// The setting is the total number of attempts, not of repeats after a first one, so 0 means no
// dial at all. A stop request has the same effect even with three attempts allowed.
TEST_F(DialOnDemandTest, NoAttemptsWithZeroRetriesOrAStopRequest) {
    WriteIni(Ini(Entry("RasConn1", "Provider", "#1"), "RasNrOfRetryes=0\r\n"));
    EXPECT_FALSE(service->DialOnDemand(0, 0, 0));
    WriteIni(Ini(Entry("RasConn1", "Provider", "#1"), "RasNrOfRetryes=3\r\n"));
    server->RequestStop();
    EXPECT_FALSE(service->DialOnDemand(0, 0, 0));
    EXPECT_EQ(Calls(), "");
}

TEST_F(DialOnDemandTest, DialLockMeansNoDialUp) {
    WriteIni(Ini(Entry("RasConn1", "Provider", "#1"), "RasNrOfRetryes=1\r\n"));
    CServerFunktion::ToggleDialLock();
    ASSERT_TRUE(CServerFunktion::IsDialLocked());
    // Under the lock the call reports success without a line, so a job goes ahead over whatever
    // network there is, with the configured proxy and DNS server instead of the entry's.
    EXPECT_TRUE(service->DialOnDemand(0, 0, 0));
    EXPECT_FALSE(service->IsOnline());
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(g_MasterProxy.Get(), "cfgproxy,3128,,");
    EXPECT_EQ(g_DnsServer.Get(), "192.0.2.53");
    // Raised although the ini has no [SNTPSERVER] section; after a real dial the same lack leaves
    // it down.
    EXPECT_TRUE(server->IsSntpPending());
    // The lock is process-wide and this call flips it, so it takes a second call to release it.
    CServerFunktion::ToggleDialLock();
    EXPECT_FALSE(CServerFunktion::IsDialLocked());

    // Without a dial-up line in use the lock can't be switched on.
    WriteIni(Ini("", "", "0"));
    CServerFunktion::ToggleDialLock();
    EXPECT_FALSE(CServerFunktion::IsDialLocked());
}

TEST_F(DialOnDemandTest, DialLockSurvivesInTheRegistry) {
    platform::RegistryStore registry(dir.File("Registry.dat"));
    // UseRas=1 is enough for the lock to be switched on; no entry is needed.
    WriteIni(Ini(""));
    CServerFunktion::ToggleDialLock();
    TearDownServer(); // the last service writes the lock
    EXPECT_EQ(registry.GetDword("RasLock"), 1u);
    CServerFunktion::ToggleDialLock(); // off, as a new process would start
    Build();
    EXPECT_TRUE(CServerFunktion::IsDialLocked());

    // Stored as on, but no dial-up line in use: stays off and is written off.
    TearDownServer();
    // The teardown has stored the lock as on once more. Only the process's own flag is cleared
    // here, so that Build meets a stored 1 together with UseRas=0.
    CServerFunktion::ToggleDialLock();
    WriteIni(Ini("", "", "0"));
    Build();
    EXPECT_FALSE(CServerFunktion::IsDialLocked());
    TearDownServer();
    EXPECT_EQ(registry.GetDword("RasLock"), 0u);
    Build();
}

// A line found up is used without dialling. Hanging up then only lets go of it: the call returns 1
// and the service is offline, but the dialer's line file stays and no end of a connection is
// logged.
TEST_F(DialOnDemandTest, ALineThatIsAlreadyUpIsTakenOverAndLeftUp) {
    WriteIni(Ini(Entry("RasConn1", "Provider", "#1"), "RasNrOfRetryes=1\r\n"));
    // The first address is the line's own, which GetDialUpAddress returns below.
    Script("Provider.up", "10.1.1.2 10.1.1.1\n");
    ASSERT_TRUE(service->DialOnDemand(0, 0, 0));
    EXPECT_TRUE(g_RasConnection.IsAdopted());
    EXPECT_EQ(service->GetDialUpAddress(), "10.1.1.2");
    EXPECT_EQ(service->RequestHangUp(0, 0), 1);
    EXPECT_FALSE(service->IsOnline());
    EXPECT_TRUE(LineFileExists("Provider"));
    EXPECT_EQ(Calls(), "");
    std::string log = FlushedLog();
    EXPECT_NE(log.find("DF\xDC Verbindung bereits hergestellt."), std::string::npos);
    EXPECT_EQ(log.find("mit \"Provider\""), std::string::npos);
    EXPECT_EQ(log.find("DF\xDC Verbindung beendet."), std::string::npos);
}

// RequestHangUp takes the mail job and the news job that are done and returns 1 only if the line
// went. A job that dialled or joined holds the line until it reports itself done.
TEST_F(DialOnDemandTest, HangUpWaitsForTheJobsThatHoldTheLine) {
    WriteIni(Ini(Entry("RasConn1", "Provider", "#1"), "RasNrOfRetryes=1\r\n"));

    // A mail job's line: a plain request with mail still requested keeps it.
    ASSERT_TRUE(service->DialOnDemand(1, 0, 0));
    server->RequestMailJob(1);
    EXPECT_EQ(service->RequestHangUp(0, 0), 0);
    EXPECT_TRUE(service->IsOnline());
    // A news job that never held the line reports done: nothing happens.
    EXPECT_EQ(service->RequestHangUp(0, 1), 0);
    EXPECT_TRUE(service->IsOnline());
    // The mail job is done: the line goes.
    EXPECT_EQ(service->RequestHangUp(1, 0), 1);
    EXPECT_FALSE(service->IsOnline());
    EXPECT_FALSE(LineFileExists("Provider"));

    // Mail and news both hold it: it goes with the last of them.
    ASSERT_TRUE(service->DialOnDemand(1, 0, 0));
    // The line is already up, so this only adds the news job as a second holder.
    ASSERT_TRUE(service->DialOnDemand(0, 0, 1));
    EXPECT_EQ(service->RequestHangUp(1, 0), 0);
    EXPECT_TRUE(service->IsOnline());
    EXPECT_EQ(service->RequestHangUp(0, 1), 1);
    EXPECT_FALSE(service->IsOnline());

    // A user took the line over from the mail job: the job's end keeps it up.
    ASSERT_TRUE(service->DialOnDemand(1, 0, 0));
    // A request without a job takes the hold away from the mail job, so the later report of that
    // job finds nothing to release.
    ASSERT_TRUE(service->DialOnDemand(0, 0, 0));
    EXPECT_EQ(service->RequestHangUp(1, 0), 0);
    EXPECT_TRUE(service->IsOnline());
}

// TimeSet is in seconds. An age of 2 * 86400 = 172800 is past a day but short of a week (604800);
// 8 * 86400 = 691200 is past both.
TEST_F(DialOnDemandTest, SntpOnceADayFollowsTheStoredTimeSet) {
    platform::RegistryStore registry(dir.File("Registry.dat"));
    struct Case {
        const char* name;
        const char* sntp;
        int64_t timeSetAge; // -1: no value stored
        bool requested;
    };
    const Case cases[] = {
        {"never set", "OnceADay=1", -1, true},
        {"set an hour ago", "OnceADay=1", 3600, false},
        {"set two days ago", "OnceADay=1", 2 * 86400, true},
        {"weekly, set two days ago", "OnceAWeak=1", 2 * 86400, false},
        {"weekly, set eight days ago", "OnceAWeak=1", 8 * 86400, true},
        {"not asked for", "OnceADay=0", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server starts without a pending time request; one left from the case before would
        // hide a missing one here.
        TearDownServer();
        Build();
        WriteIni(Ini(Entry("RasConn1", "Provider", "#1"), "RasNrOfRetryes=1\r\n") + "[SNTPSERVER]\r\n" + c.sntp +
                 "\r\n");
        // The registry file keeps its value from case to case, so "never set" has to delete it.
        if (c.timeSetAge < 0)
            registry.DeleteValue("TimeSet");
        else
            registry.SetDword("TimeSet", static_cast<uint32_t>(clock - c.timeSetAge));
        ASSERT_TRUE(service->DialOnDemand(0, 0, 0));
        EXPECT_EQ(server->IsSntpPending(), c.requested);
        // The line outlasts the server rebuilt for the next case, which has to begin offline.
        service->RequestHangUp(0, 0);
    }
}

class RasEntrySelectionTest : public DialUpFixture {
protected:
    // Asks for the selection alone, without dialling. Number 0 selects by time and weekday, any
    // other number looks for the entry with that mark.
    std::string Chosen(int number = 0) {
        RasConnectionEntry line;
        if (!service->SelectRasEntry(line, number)) return "none";
        return line.entryName;
    }
};

TEST_F(RasEntrySelectionTest, ByTimeWindowWeekdayNumberAndStandard) {
    // Wednesday is field 5 + 3.
    WriteIni(Ini(Entry("RasConn1", "Night", "#1", "1,1,1,1,1,1,1", "22:00", "02:00") +
                     Entry("RasConn2", "Weekend", "#2", "1,0,0,0,0,0,1", "00:00", "23:59") +
                     Entry("RasConn3", "Day", "#3", "1,1,1,1,1,1,1", "08:00", "18:00") +
                     "RasConn4=Broken,user,secret,,,1,1,1,1,1,1,1\r\n" + Entry("RasConn5", "Spare", "#5", "0,0,0,0,0,0,0"),
                 "StandardConnection=RasConn5\r\n"));
    struct Case {
        int hour, minute, number;
        const char* expected;
    };
    // Night runs from 22:00 over midnight to 02:00, so 23:30 and 1:15 both fall inside. Day
    // includes its end, 18:00, but not 18:01. At 3:00 no window fits and the standard entry is
    // taken, although all its weekdays are off. Number 2 gives Weekend on a Wednesday, so a number
    // overrides the window. Entry 4 breaks off after the weekdays and isn't usable even by number.
    const Case cases[] = {
        {23, 30, 0, "Night"}, {1, 15, 0, "Night"}, {3, 0, 0, "Spare"}, {12, 0, 0, "Day"},
        {18, 0, 0, "Day"},    {18, 1, 0, "Spare"}, {12, 0, 2, "Weekend"}, {12, 0, 4, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute) + " #" + std::to_string(c.number));
        clock = LocalTime(2024, 3, 13, c.hour, c.minute);
        EXPECT_EQ(Chosen(c.number), c.expected);
    }
    // On a Saturday the weekend entry comes first in file order after the night one.
    clock = LocalTime(2024, 3, 16, 12, 0);
    // Day fits at noon too, but the first fitting entry in the file wins.
    EXPECT_EQ(Chosen(), "Weekend");
}

// A window is read the way the pages store it: one-digit hours too.
TEST_F(RasEntrySelectionTest, WindowTimesWithOneAndTwoDigitHours) {
    struct Case {
        const char *from, *to;
        int hour, minute;
        bool inside;
    };
    // Times have to be compared as numbers, not as text. As text "9:30" sorts after "17:00", the
    // window would seem to run over midnight and 9:29 would count as inside. In minutes it is 570
    // to 1020, and 569 is outside. For 22:00 to 6:15 the start, 1320, is above the end, 375, so it
    // does run over midnight: 375 is in, 376 is out.
    const Case cases[] = {
        {"9:30", "17:00", 9, 29, false}, {"9:30", "17:00", 9, 30, true},  {"09:30", "17:00", 9, 29, false},
        {"8:45", "9:05", 8, 44, false},  {"8:45", "9:05", 8, 50, true},   {"8:45", "9:05", 9, 6, false},
        {"22:00", "6:15", 6, 15, true},  {"22:00", "6:15", 6, 16, false}, {"9:30", "17:00", 17, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + "-" + c.to + " at " + std::to_string(c.hour) + ":" + std::to_string(c.minute));
        // Spare fits at any time but stands second, so it is chosen only when Window doesn't fit.
        WriteIni(Ini(Entry("RasConn1", "Window", "#1", "1,1,1,1,1,1,1", c.from, c.to) + Entry("RasConn2", "Spare", "#2"),
                     "StandardConnection=RasConn2\r\n"));
        clock = LocalTime(2024, 3, 13, c.hour, c.minute);
        EXPECT_EQ(Chosen(), c.inside ? "Window" : "Spare");
    }
}

TEST_F(RasEntrySelectionTest, WithoutAMatchOrStandardThereIsNoEntry) {
    WriteIni(Ini(Entry("RasConn1", "Day", "#1", "1,1,1,1,1,1,1", "08:00", "18:00")));
    clock = LocalTime(2024, 3, 13, 20, 0);
    EXPECT_EQ(Chosen(), "none");
    // A list of two fields is too short to be an entry.
    WriteIni(Ini("", "RasConnX=short,list\r\n"));
    EXPECT_EQ(Chosen(), "none");
}

TEST_F(RasEntrySelectionTest, RotationGoesRoundTheEntries) {
    WriteIni(Ini(Entry("RasConn1", "A", "#1") + Entry("RasConn2", "B", "#2") + Entry("RasConn3", "C", "#3"),
                 "RotateConnections=1\r\n"));
    // The three calls run in the order written. Which entry comes first is left open; the checks
    // need only three different ones and then the first again.
    std::string first = Chosen(), second = Chosen(), third = Chosen();
    EXPECT_NE(first, second);
    EXPECT_NE(second, third);
    EXPECT_NE(first, third);
    EXPECT_EQ(Chosen(), first);
    // A number still picks that entry and leaves the rotation alone.
    EXPECT_EQ(Chosen(3), "C");
    EXPECT_EQ(Chosen(), second);
}

} // namespace

namespace {

class ServerStopDialUpTest : public DialUpFixture {};

// The online time is written at the stop in both cases, whether the line is dropped or, with the
// value 2, stays up.
TEST_F(ServerStopDialUpTest, StopHangsUpAndWritesTheOnlineTime) {
    struct Case {
        const char* noDisconnect;
        bool staysUp;
    };
    for (const Case& c : {Case{"0", false}, Case{"2", true}}) {
        SCOPED_TRACE(c.noDisconnect);
        TearDownServer();
        Build();
        WriteIni(Ini(Entry("RasConn1", "Provider", "#1"),
                     std::string("RasNrOfRetryes=1\r\nRasTimeOut=1000\r\nRasFlatNoDiconnect=") + c.noDisconnect +
                         "\r\n"));
        ASSERT_TRUE(service->DialOnDemand(0, 0, 0));
        // The line is polled in the background, so the test waits until the poll has taken up the
        // timeout before it moves the clock. The 65 s that follow stay far below the 1000 s after
        // which an idle line would be dropped.
        ASSERT_TRUE(WaitFor([&] { return CRasConnection::GetIdleCountdown() == 1000; }));
        clock += 65;
        ASSERT_TRUE(WaitFor([&] { return CRasConnection::GetOnlineSeconds() == 65; }));
        server->Start();
        server->Stop();
        EXPECT_EQ(service->IsOnline(), c.staysUp);
        EXPECT_EQ(CRasConnection::GetOnlineSeconds(), 0);
        if (c.staysUp) {
            // The time already written is not counted again.
            clock += 10;
            ASSERT_TRUE(WaitFor([&] { return CRasConnection::GetOnlineSeconds() == 10; }));
            // Writes only the 10 s since the stop, not 75.
            service->LogDialUpTime();
        }
        // Ends the line that stayed up, so that the process-wide line doesn't carry over.
        g_RasConnection.HangUp();
    }
    // Read once after the loop, because this stops the log. The 65 s appear once for each case,
    // the 10 s only for the line that stayed up.
    std::string times = FlushedLog("RasTime.log");
    EXPECT_EQ(Count(times, "Total Ras-Time: 00:01:05 -> \"Provider\""), 2);
    EXPECT_EQ(Count(times, "Total Ras-Time: 00:00:10 -> \"Provider\""), 1);
}

} // namespace

TEST_F(DialOnDemandTest, TheSchedulerDialsAtStartOnlyWhenAsked) {
    // 0 comes first: the line is then still down and the call log empty, so the dial count equals
    // startAtStart in both rounds without clearing the log.
    for (int startAtStart : {0, 1}) {
        WriteIni(Ini(Entry("RasConn1", "Provider", "#1"),
                     "RasFlatStartAtStart=" + std::to_string(startAtStart) + "\r\nRasFlatNoTimeout=1\r\nRasNrOfRetryes=1\r\n"));
        CScheduler scheduler(*server, SchedulerJobFactories{}, SchedulerClock::System(),
                             platform::RegistryStore(dir.File("Registry.dat")));
        scheduler.Begin();
        // Checked without waiting, so the dial has to be over when Begin returns.
        EXPECT_EQ(service->IsOnline(), startAtStart == 1);
        EXPECT_EQ(Count(Calls(), "dial Provider user"), startAtStart);
    }
}
