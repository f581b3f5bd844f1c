/*
 * Checks the login guard, the host name cache and look-up, date parsing and the UTC offset text,
 * under a clock the tests move by hand. In the guard and host name tests, Start writes the ini and
 * builds the service, and must come before Fail or Blocked, which use the service unchecked.
 * Failures are fed in through throwaway connections, the clock is advanced, and the block state is
 * asked for again. The date and zone tests need no service and call static functions under a
 * chosen time zone.
 */
#include "server/CConnection.h"
#include "RightsTestSupport.h"
#include "ServerFixture.h"

#include <memory>
#include <vector>

namespace {

class GuardTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // A fixed noon makes the block's end in the log predictable: 12:00:00 plus 1800 s is
        // 12:30:00.
        clock.Set(LocalTime(2015, 3, 4, 12));
    }
    void TearDown() override {
        // Destroyed here because members otherwise live until after the base TearDown; the
        // connections, freed later still, outlast the service.
        service.reset();
        ServerFixture::TearDown();
    }
    // The assignment builds the new service before it destroys an old one, so a test that starts
    // twice must reset the service first.
    void Start(const std::string& ini = "[ALLGEMEIN]\r\n", bool stream = true) {
        WriteIni(ini);
        service = std::make_unique<IdleService>(stream);
    }
    // Each call makes a new connection, so a count can carry over only by address and login, not
    // by connection object. The vector holds pointers, so those handed out stay valid as it grows,
    // until it is cleared.
    CConnection* From(const std::string& address) {
        connections.push_back(std::make_unique<CConnection>(nullptr));
        connections.back()->peerAddress = connections.back()->hostName = address;
        return connections.back().get();
    }
    void Fail(const std::string& address, const std::string& user, int times = 1) {
        for (int i = 0; i < times; ++i) service->AddLoginFailure(From(address), user);
    }
    bool Blocked(const std::string& address, const std::string& user) {
        return service->IsLoginBlocked(From(address), user);
    }

    FakeClock clock;
    std::unique_ptr<IdleService> service;
    std::vector<std::unique_ptr<CConnection>> connections;
};

} // namespace

TEST_F(GuardTest, ThreeFailuresBlockThePairFor1800Seconds) {
    Start();
    Fail("10.0.0.1", "bob", 2);
    EXPECT_FALSE(Blocked("10.0.0.1", "bob"));
    Fail("10.0.0.1", "bob");
    EXPECT_TRUE(Blocked("10.0.0.1", "bob"));
    // Neither another address nor another spelling of the login shares the count.
    EXPECT_FALSE(Blocked("10.0.0.2", "bob"));
    EXPECT_FALSE(Blocked("10.0.0.1", "Bob"));
    // A failure while blocked restarts the count-down.
    clock.Advance(1000);
    Fail("10.0.0.1", "bob");
    clock.Advance(1000);
    // At 2000 s the first block would have ended at 1800; the failure at 1000 moved the end to
    // 2800, and the next check falls at 2801.
    EXPECT_TRUE(Blocked("10.0.0.1", "bob"));
    clock.Advance(801);
    EXPECT_FALSE(Blocked("10.0.0.1", "bob"));
    // The pair starts again from 0.
    Fail("10.0.0.1", "bob", 2);
    EXPECT_FALSE(Blocked("10.0.0.1", "bob"));
}

TEST_F(GuardTest, ABlockIsLoggedOnceWithAddressPortLoginAndEnd) {
    Start();
    CConnection* connection = From("10.0.0.1");
    connection->localPort = 2506;
    // The third failure writes the line and the other two must add none. CR and LF each become a
    // space, so a login cannot begin a log line of its own.
    for (int i = 0; i < 5; ++i) service->AddLoginFailure(connection, "ADMIN\r\nforged");
    g_LogFile.FlushAndStop();
    const std::string log = ServerLog();
    const std::string line = "Anmeldung gesperrt nach 3 falschen Passw\xF6rtern: Adresse 10.0.0.1, Port 2506, "
                             "Kennung \"ADMIN  forged\", bis 04.03.2015 12:30:00";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // First and last match coincide when there is just one, but also when there is none, which the
    // check above rules out.
    EXPECT_EQ(log.find("gesperrt"), log.rfind("gesperrt")) << "logged once";
}

TEST_F(GuardTest, GoodLoginClearsTheFailures) {
    Start();
    Fail("10.0.0.1", "bob", 2);
    service->ClearLoginFailures(From("10.0.0.1"), "bob");
    // Without the clearing this would be the third failure and would block.
    Fail("10.0.0.1", "bob");
    EXPECT_FALSE(Blocked("10.0.0.1", "bob"));
}

TEST_F(GuardTest, FailuresFarApartDoNotAddUp) {
    Start();
    Fail("10.0.0.1", "bob", 2);
    // One second more than 1800, so the two old failures no longer count and the next one stands
    // alone.
    clock.Advance(1801);
    Fail("10.0.0.1", "bob");
    EXPECT_FALSE(Blocked("10.0.0.1", "bob"));
}

TEST_F(GuardTest, NoBruteForceSwitchesTheGuardOff) {
    Start("[ALLGEMEIN]\r\nNoBruteForce=1\r\n");
    Fail("10.0.0.1", "bob", 5);
    EXPECT_FALSE(Blocked("10.0.0.1", "bob"));
    // Read once per pass: nothing was recorded meanwhile.
    service.reset();
    // The default ini lacks the switch, so three failures block again.
    Start();
    EXPECT_FALSE(Blocked("10.0.0.1", "bob"));
    Fail("10.0.0.1", "bob", 3);
    EXPECT_TRUE(Blocked("10.0.0.1", "bob"));
}

TEST_F(GuardTest, FailuresAreForgottenAtTheEndOfAPass) {
    Start();
    Fail("10.0.0.1", "bob", 3);
    service.reset();
    Start();
    EXPECT_FALSE(Blocked("10.0.0.1", "bob"));
}

TEST_F(GuardTest, ManyUserNamesDoNotUnblockAnAttacker) {
    Start();
    Fail("10.0.0.1", "bob", 3);
    for (int i = 0; i < 12000; ++i) service->AddLoginFailure(From("10.0.0.9"), "user" + std::to_string(i));
    // Frees the 12003 connections made so far; the block is kept apart from them.
    connections.clear();
    EXPECT_TRUE(Blocked("10.0.0.1", "bob"));
}

TEST_F(GuardTest, HostNameCache) {
    Start();
    std::string name = "unchanged";
    EXPECT_FALSE(CServerFunktion::FindHostName("10.0.0.1", name));
    // A miss leaves the caller's string untouched.
    EXPECT_EQ(name, "unchanged");
    EXPECT_TRUE(CServerFunktion::AddHostName("10.0.0.1", "one.example"));
    // Adding a known address again reports success but keeps the first name, as the loop below
    // shows.
    EXPECT_TRUE(CServerFunktion::AddHostName("10.0.0.1", "other.example"));
    EXPECT_TRUE(CServerFunktion::AddHostName("10.0.0.2", "two.example"));
    // Found every 500 s, it never expires.
    for (int i = 0; i < 4; ++i) {
        clock.Advance(500);
        ASSERT_TRUE(CServerFunktion::FindHostName("10.0.0.1", name));
        EXPECT_EQ(name, "one.example");
    }
    EXPECT_FALSE(CServerFunktion::FindHostName("10.0.0.2", name)) << "not found for 2000 s";
    // Each find renews the entry: 500 s between finds is short enough, 601 s is too long, and the
    // address can then take a new name.
    clock.Advance(601);
    EXPECT_FALSE(CServerFunktion::FindHostName("10.0.0.1", name));
    EXPECT_TRUE(CServerFunktion::AddHostName("10.0.0.1", "new.example"));
    ASSERT_TRUE(CServerFunktion::FindHostName("10.0.0.1", name));
    EXPECT_EQ(name, "new.example");
}

TEST_F(GuardTest, ResolvingHostNames) {
    Start("[ALLGEMEIN]\r\nResolveHostNames=1\r\n");
    CConnection* first = From("127.0.0.1");
    service->ResolveHostName(first);
    // Looked up off the caller: the address stands in until the name comes.
    EXPECT_TRUE(Eventually([&] { return CServerFunktion::HostNameOf(first) == "localhost"; }));
    std::string cached;
    EXPECT_TRUE(CServerFunktion::FindHostName("127.0.0.1", cached));
    CConnection* again = From("127.0.0.1");
    service->ResolveHostName(again);
    // The name comes from the cache within the call, so it is read without waiting.
    EXPECT_EQ(again->hostName, "localhost");

    // A failed look-up is logged with the address, which stays the name;
    // the failure is kept a minute, so the next connections neither ask nor log.
    CConnection* bad = From("no.address");
    service->ResolveHostName(bad);
    EXPECT_EQ(CServerFunktion::HostNameOf(bad), "no.address");
    EXPECT_FALSE(CServerFunktion::FindHostName("no.address", cached));
    EXPECT_TRUE(WaitForLog("Netzwerks - Fehler: 10022 aufgetreten. ResolveHostName no.address"));
    CConnection* badAgain = From("no.address");
    service->ResolveHostName(badAgain);
    // No look-up was started, because the failure is still remembered.
    EXPECT_FALSE(badAgain->hostNameLookup);
    // A minute on, it is asked for, and logged, again.
    clock.Advance(61);
    CConnection* later = From("no.address");
    service->ResolveHostName(later);
    EXPECT_EQ(CServerFunktion::HostNameOf(later), "no.address");
    g_LogFile.FlushAndStop();
    const std::string log = ServerLog();
    size_t lines = 0;
    for (size_t at = log.find("ResolveHostName no.address"); at != std::string::npos;
         at = log.find("ResolveHostName no.address", at + 1))
        ++lines;
    // One line each for the first connection and the one 61 s later, none for the one between.
    EXPECT_EQ(lines, 2u);
}

TEST_F(GuardTest, HostNamesStayAddressesWhenNotAsked) {
    for (bool stream : {true, false}) {
        // Each round lacks one condition: first the setting is off, then the service is built
        // without stream.
        Start(stream ? "[ALLGEMEIN]\r\nResolveHostNames=0\r\n" : "[ALLGEMEIN]\r\nResolveHostNames=1\r\n", stream);
        CConnection* connection = From("127.0.0.1");
        service->ResolveHostName(connection);
        EXPECT_EQ(connection->hostName, "127.0.0.1");
        service.reset();
    }
}

// Accepted texts all give the same local time: a zone suffix is skipped, not applied, and the
// weekday is not checked against the date (both Mon and Wed pass). Two-digit years, missing
// seconds and out-of-range fields are refused rather than rolled over.
TEST(ParseDateTime, MailAndMailboxDates) {
    ScopedTimeZone zone(kBerlinZone);
    const std::time_t expected = LocalTime(1996, 7, 17, 2, 44, 25);
    struct Case {
        const char* text;
        bool parsed;
    } cases[] = {
        {"Mon, 17 Jul 1996 02:44:25 +0200", true},
        {"17-Jul-1996 02:44:25 -0700", true},
        {" \t\"17-jul-1996 02:44:25\"", true},
        {"Wed,  17  JUL 1996 02:44:25", true},
        {"Mon, 17 Jul 1996 02:44:25", true},
        {"17 Jul 1996 02:44:25", true},
        {"17 Jul 1996 02:44:25 +0200 (CEST)", true},
        {"17 Jul 96 02:44:25", false},
        {"Mon, 17 Jul 96 02:44:25", false},
        {"17-Jul-96 02:44:25", false},
        {"Mon, 17 Jul 1996 02:44", false},
        {"Mon, 17 Jul 1996", false},
        {"Mon, 17 Jux 1996 02:44:25", false},
        {"Monday", false},
        {"", false},
        {"Mon, 32 Jul 1996 02:44:25", false},
        {"Mon, 17 Jul 1996 24:00:00", false},
        {"Mon, 17 Jul 1996 02:60:00", false},
        {"Mon, 17 Jul 1960 02:44:25", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::time_t time = 0;
        EXPECT_EQ(CServerFunktion::ParseDateTime(c.text, time), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(time, expected);
        }
    }
    // Daylight saving is the system's to decide.
    std::time_t winter = 0;
    ASSERT_TRUE(CServerFunktion::ParseDateTime("Fri, 17 Jan 1997 02:44:25", winter));
    // A summer offset carried into January would be an hour out.
    EXPECT_EQ(winter, LocalTime(1997, 1, 17, 2, 44, 25));
}

// POSIX zone strings count west as positive, so the sign flips: EST5 gives -0500. With -0030 the
// hour part is 0, so the sign must come from the whole offset. The July clock puts Berlin on
// summer time, hence +0200.
TEST(TimeZoneSuffix, OffsetFromUtc) {
    FakeClock clock(LocalTime(2015, 7, 1, 12));
    struct Case {
        const char* zone;
        const char* suffix;
    } cases[] = {
        {"UTC0", "+0000"},     {"CET-1", "+0100"},      {kBerlinZone, "+0200"},
        {"EST5", "-0500"},     {"<-0330>3:30", "-0330"}, {"<+0530>-5:30", "+0530"},
        {"<-0030>0:30", "-0030"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(CServerFunktion::TimeZoneSuffix(), c.suffix);
    }
}
