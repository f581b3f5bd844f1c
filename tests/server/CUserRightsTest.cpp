/*
 * Drives CUserRights from outside: settings and entries go into an ini file, a fake clock sets the
 * time, and made-up connections carry only the peer address that matters. A test describes entries
 * as Entry values, writes them with Configure, creates the object with Start and ends the pass
 * with Stop. Results are judged by what the calls return, by the number of logged-in records, by
 * the lines in user.log and by the online times left in UserTime.dat. The order counts, since
 * UserTime.dat must be in place before Start and is saved at Stop, while changes to the ini file
 * are also tested on a running object.
 */
#include "server/CConnection.h"
#include "platform/FileSystem.h"
#include "server/CUserRights.h"
#include "RightsTestSupport.h"
#include "ServerFixture.h"

#include <memory>
#include <optional>
#include <vector>

namespace {

// One [USERRIGHTSENTRYS] value; by default an address entry for every service,
// unrestricted in time, without windows or quotas, and of 20 fields.
struct Entry {
    // "1" matches clients by address, with first and second as the two ends of a range; "0" is an
    // account, with first as user name and second as password.
    std::string kind = "1";
    std::string first;
    std::string second;
    // One character becomes one field, so the string must keep its five characters: a shorter one
    // would shift urlMode and the fields after it. "01111" turns off index 3 and leaves 4 to 7 on.
    std::string services = "11111"; // indexes 3 to 7
    std::string urlMode = "0";
    std::string unrestricted = "1";
    std::string workday = "0", workdayStart = "00:00", workdayEnd = "00:00";
    std::string weekend = "0", weekendStart = "00:00", weekendEnd = "00:00";
    std::string daily = "0", dailyHours = "0";
    std::string week = "0", weekHours = "0";
    // Field numbers count from 0, so this is the 21st value. Left unset it is not written at all,
    // which differs from "0": an entry of 20 fields admits administration, one with "0" here
    // refuses it.
    std::optional<std::string> admin; // field 20

    // Joins the fields in the fixed order of the ini value. Position alone gives a field its
    // meaning, so a new member has to be added here at its exact index.
    std::string Text() const {
        std::string text = kind + "," + first + "," + second;
        // The comma is made a std::string first, because "," + right would add the character's
        // code to a pointer instead of joining text.
        for (char right : services) text += std::string(",") + right;
        text += "," + urlMode + "," + unrestricted + "," + workday + "," + workdayStart + "," + workdayEnd + "," +
                weekend + "," + weekendStart + "," + weekendEnd + "," + daily + "," + dailyHours + "," + week +
                "," + weekHours;
        if (admin) text += "," + *admin;
        return text;
    }
};

// Without a last address the second field stays empty and the entry matches the one address only.
Entry Address(const std::string& first, const std::string& last = {}) {
    Entry entry;
    entry.first = first;
    entry.second = last;
    return entry;
}

Entry Account(const std::string& user, const std::string& password) {
    Entry entry;
    entry.kind = "0";
    entry.first = user;
    entry.second = password;
    return entry;
}

// Works on its own copy, so the entry passed in stays as it was. "unrestricted" has to go off, or
// the window would not matter; the weekend window stays off, so such an entry admits nobody on a
// Saturday.
Entry Windowed(Entry entry, const char* start, const char* end) {
    entry.unrestricted = "0";
    entry.workday = "1";
    entry.workdayStart = start;
    entry.workdayEnd = end;
    return entry;
}

// Wednesday 4 March 2015 at the given local time; Friday is the 6th, Saturday the 7th.
int64_t Wednesday(int hour, int minute = 0) { return LocalTime(2015, 3, 4, hour, minute); }

class UserRightsTest : public ServerFixture {
protected:
    void SetUp() override {
        // The base fixture comes first. The cadence is static and would outlive a test that
        // changes it, so it is set again before each test, and before Start creates the object
        // that works with it.
        ServerFixture::SetUp();
        CUserRights::SetAccountingCadence(std::chrono::milliseconds(100), 600);
        clock.Set(Wednesday(12));
    }
    void TearDown() override {
        // The object goes before the base fixture is taken down, since its end still logs records
        // out and saves UserTime.dat. After a test that already called Stop the reset does
        // nothing.
        rights.reset();
        ServerFixture::TearDown();
    }

    // Writes the configuration: rights on (unless `extra` says otherwise) and the entries.
    void Configure(const std::vector<Entry>& entries, const std::string& extra = {}, bool active = true) {
        // "extra" lands inside [USERRIGHTS], so it must consist of whole key lines ending in \r\n.
        std::string ini = "[USERRIGHTS]\r\nActivateUserRights=" + std::string(active ? "1" : "0") + "\r\n" + extra;
        ini += "[USERRIGHTSENTRYS]\r\n";
        // Keys count from 1: entries[0] becomes User1, and its URL list is therefore User1Domains.
        for (size_t i = 0; i < entries.size(); ++i)
            ini += "User" + std::to_string(i + 1) + "=" + entries[i].Text() + "\r\n";
        // extraSections comes last because it opens a section of its own. While it is empty the
        // file ends inside [USERRIGHTSENTRYS], and the URL tests rely on that when they append
        // UserNDomains lines to the finished text.
        WriteIni(ini + extraSections);
    }
    // The new object is built before the pointer lets go of an old one. Without a Stop in between,
    // the two would overlap and share their login list, so a test that wants a fresh pass calls
    // Stop first.
    void Start() { rights = std::make_unique<CUserRights>(); }
    // Ends the pass: every record logged out, "UserTime.dat" saved.
    void Stop() { rights.reset(); }

    // Makes a new connection at each call, so a Login and a later Check from the same address use
    // different objects and can be linked by the address only. The vector owns the connections
    // through pointers, so those handed out stay valid when it grows.
    CConnection* From(const std::string& address) {
        connections.push_back(std::make_unique<CConnection>(nullptr));
        connections.back()->peerAddress = address;
        return connections.back().get();
    }
    bool Check(const std::string& address, int index) { return rights->CheckAddress(From(address), index); }
    bool Login(const std::string& address, const std::string& user, const std::string& password) {
        return rights->Login(From(address), user, password);
    }
    // Flushes the log before reading, so that the lines written so far are in the file. Tests call
    // it once, after the steps whose lines they look for.
    std::string UserLog() {
        g_LogFile.FlushAndStop();
        return dir.Read("Logfiles/user.log");
    }

    // Windows, day changes and the dates in UserTime.dat go by local time, so the zone is fixed
    // rather than taken from the machine. The daylight saving test needs a zone that changes on 29
    // March 2015.
    ScopedTimeZone zone{kBerlinZone};
    FakeClock clock;
    std::string extraSections;
    std::unique_ptr<CUserRights> rights;
    std::vector<std::unique_ptr<CConnection>> connections;
};

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++count;
    return count;
}

} // namespace

TEST_F(UserRightsTest, RightsOffAdmitEveryoneAndRefuseEveryLogin) {
    Configure({Account("guest", "pw")}, {}, false);
    Start();
    // Index 42 belongs to no service and passes as well: with rights off the index is not judged,
    // whereas with rights on an unknown index is refused.
    for (int index : {3, 5, 8, 42}) EXPECT_TRUE(Check("203.0.113.9", index));
    EXPECT_FALSE(Login("203.0.113.9", "guest", "pw"));
    EXPECT_EQ(rights->GetLoggedInCount(), 0u);
}

TEST_F(UserRightsTest, AddressEntries) {
    // Still yields all 20 fields; the last one is cut off where the text is written at the end of
    // the test.
    auto nineteenFields = [] {
        Entry entry = Address("10.0.0.1");
        entry.weekHours = "0";
        return entry;
    };
    struct Case {
        const char* what;
        Entry entry;
        const char* client;
        int index;
        int64_t when;
        bool admitted;
    };
    Entry noProxy = Address("10.0.0.1");
    noProxy.services = "01111";
    Entry adminOff = Address("10.0.0.1");
    adminOff.admin = "0";
    Entry adminOn = Address("10.0.0.1");
    adminOn.admin = "1";
    // No window and not unrestricted, so the unused seven-day hour is the only rule left that can
    // admit.
    Entry quotaOnly = Address("10.0.0.1");
    quotaOnly.unrestricted = "0";
    quotaOnly.week = "1";
    quotaOnly.weekHours = "1";
    Entry weekendOnly = Address("10.0.0.1");
    weekendOnly.unrestricted = "0";
    weekendOnly.weekend = "1";
    weekendOnly.weekendStart = "10:00";
    weekendOnly.weekendEnd = "14:00";

    const Case cases[] = {
        {"single address", Address("10.0.0.1"), "10.0.0.1", 3, Wednesday(12), true},
        {"single address, other client", Address("10.0.0.1"), "10.0.0.2", 3, Wednesday(12), false},
        {"range end", Address("10.0.0.1", "10.0.0.9"), "10.0.0.9", 4, Wednesday(12), true},
        {"range compares numbers, not texts", Address("10.0.0.1", "10.0.0.9"), "10.0.0.10", 4, Wednesday(12), false},
        {"unparsable range end admits nobody", Address("10.0.0.1", "10.0.0.x"), "10.0.0.200", 3, Wednesday(12),
         false},
        {"unparsable range start admits nobody", Address("ten", "10.0.0.9"), "10.0.0.5", 3, Wednesday(12), false},
        {"unparsable client", Address("10.0.0.1", "10.0.0.9"), "", 3, Wednesday(12), false},
        {"service right off", noProxy, "10.0.0.1", 3, Wednesday(12), false},
        {"service right on", noProxy, "10.0.0.1", 4, Wednesday(12), true},
        {"20 fields admit administration", Address("10.0.0.1"), "10.0.0.1", 8, Wednesday(12), true},
        {"field 20 off", adminOff, "10.0.0.1", 8, Wednesday(12), false},
        {"field 20 on", adminOn, "10.0.0.1", 8, Wednesday(12), true},
        {"unknown index", Address("10.0.0.1"), "10.0.0.1", 2, Wednesday(12), false},
        {"workday window end minute is inside", Windowed(Address("10.0.0.1"), "08:00", "17:00"), "10.0.0.1", 3,
         Wednesday(17, 0), true},
        {"after the workday window", Windowed(Address("10.0.0.1"), "08:00", "17:00"), "10.0.0.1", 3,
         Wednesday(17, 1), false},
        {"workday window on a Saturday", Windowed(Address("10.0.0.1"), "08:00", "17:00"), "10.0.0.1", 3,
         LocalTime(2015, 3, 7, 12), false},
        {"window past midnight, late", Windowed(Address("10.0.0.1"), "22:00", "02:00"), "10.0.0.1", 3,
         Wednesday(23, 30), true},
        {"window past midnight, early", Windowed(Address("10.0.0.1"), "22:00", "02:00"), "10.0.0.1", 3,
         Wednesday(1, 15), true},
        {"window past midnight, outside", Windowed(Address("10.0.0.1"), "22:00", "02:00"), "10.0.0.1", 3,
         Wednesday(3, 0), false},
        {"window past midnight, afternoon", Windowed(Address("10.0.0.1"), "22:00", "02:00"), "10.0.0.1", 3,
         Wednesday(15, 0), false},
        {"weekend window on Sunday", weekendOnly, "10.0.0.1", 3, LocalTime(2015, 3, 8, 12), true},
        {"weekend window, weekday", weekendOnly, "10.0.0.1", 3, Wednesday(12), false},
        {"seven-day quota alone admits", quotaOnly, "10.0.0.1", 3, Wednesday(12), true},
        {"no rule admits", Windowed(Address("10.0.0.1"), "00:00", "00:00"), "10.0.0.1", 3, Wednesday(12), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Configure({c.entry});
        clock.Set(c.when);
        Start();
        EXPECT_EQ(Check(c.client, c.index), c.admitted);
        // Ends the pass so that the record of an admitted client cannot decide the next case,
        // which often uses the same address.
        Stop();
    }
    // An entry of 19 fields is no entry.
    std::string ini = "[USERRIGHTS]\r\nActivateUserRights=1\r\n[USERRIGHTSENTRYS]\r\nUser1=";
    std::string value = nineteenFields().Text();
    // Cutting at the last comma removes the final field together with its separator, which leaves
    // 19. The line is written by hand because Configure writes complete entries only.
    // Administration is tried too, since a 20-field entry would grant it.
    WriteIni(ini + value.substr(0, value.rfind(',')) + "\r\n");
    Start();
    EXPECT_FALSE(Check("10.0.0.1", 8));
    EXPECT_FALSE(Check("10.0.0.1", 3));
}

// The pages store one-digit hours ("9:30"): a window is read as written,
// for the workday and the weekend alike.
TEST_F(UserRightsTest, WindowTimesWithOneAndTwoDigitHours) {
    struct Case {
        const char *start, *end;
        int hour, minute;
        bool admitted;
    };
    // The refused minutes sit close to the limits: 9:29 is one minute before 9:30, and 8:05 has
    // the minutes of the end "9:05" but lies before 8:45. One minute past the end, 9:06 and 6:31,
    // is out again.
    const Case cases[] = {
        {"9:30", "17:00", 9, 0, false},  {"9:30", "17:00", 9, 29, false}, {"9:30", "17:00", 9, 30, true},
        {"09:30", "17:00", 9, 29, false}, {"8:45", "9:05", 8, 5, false},  {"8:45", "9:05", 8, 45, true},
        {"8:45", "9:05", 9, 5, true},    {"8:45", "9:05", 9, 6, false},   {"22:00", "6:30", 6, 29, true},
        {"22:00", "6:30", 6, 31, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + "-" + c.end + " at " + std::to_string(c.hour) + ":" +
                     std::to_string(c.minute));
        Entry weekend = Address("10.0.0.1");
        weekend.unrestricted = "0";
        weekend.weekend = "1";
        weekend.weekendStart = c.start;
        weekend.weekendEnd = c.end;
        // Runs the same times twice, as a workday window on a Wednesday and as a weekend window on
        // Sunday 8 March. The other window is off in both entries, so it cannot admit by accident.
        for (const auto& [entry, when] : {std::pair{Windowed(Address("10.0.0.1"), c.start, c.end),
                                                    Wednesday(c.hour, c.minute)},
                                          std::pair{weekend, LocalTime(2015, 3, 8, c.hour, c.minute)}}) {
            Configure({entry});
            clock.Set(when);
            Start();
            EXPECT_EQ(Check("10.0.0.1", 3), c.admitted);
            Stop();
        }
    }
}

TEST_F(UserRightsTest, MissingEntrySectionRefuses) {
    WriteIni("[USERRIGHTS]\r\nActivateUserRights=1\r\n");
    Start();
    // Even administration from the machine itself is refused: with rights on and no entries there
    // is no fallback.
    EXPECT_FALSE(Check("127.0.0.1", 8));
    EXPECT_FALSE(Login("127.0.0.1", "guest", "pw"));
}

TEST_F(UserRightsTest, WeekendDaysFromTheConfiguration) {
    // Has a workday window only and is tested at noon, inside it, so being admitted means that the
    // day was taken as a workday. A missing key gives the same results as "24" on both days, while
    // "1" makes Friday a weekend day.
    Entry entry = Windowed(Address("10.0.0.1"), "08:00", "17:00");
    const int64_t friday = LocalTime(2015, 3, 6, 12);
    const int64_t saturday = LocalTime(2015, 3, 7, 12);
    struct Case {
        const char* weekendAt; // nullptr: key missing
        int64_t when;
        bool workday;
    } cases[] = {
        {nullptr, friday, true}, {nullptr, saturday, false}, {"24", friday, true},
        {"24", saturday, false}, {"1", friday, false},       {"", saturday, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.weekendAt ? c.weekendAt : "(missing)");
        // Set anew for each case, so that a missing key really leaves the section out and no
        // earlier value stays behind.
        extraSections = c.weekendAt ? "[ALLGEMEIN]\r\nWeekendAt=" + std::string(c.weekendAt) + "\r\n" : "";
        Configure({entry});
        clock.Set(c.when);
        Start();
        EXPECT_EQ(Check("10.0.0.1", 3), c.workday);
        Stop();
    }
}

TEST_F(UserRightsTest, QuotasFromTheStoredOnlineTime) {
    const std::string today = FormatDayNumber(LocalDayNumber(Wednesday(12)));
    const std::string yesterday = FormatDayNumber(LocalDayNumber(Wednesday(12)) - 1);
    // Keeps "unrestricted" on, to show that a quota still binds an entry without time limits.
    Entry daily = Address("10.0.0.1");
    daily.daily = "1";
    daily.dailyHours = "1";
    Entry week = Address("10.0.0.1");
    week.unrestricted = "0";
    week.week = "1";
    week.weekHours = "2";
    struct Case {
        const char* what;
        Entry entry;
        std::string stored;
        bool admitted;
    } cases[] = {
        {"daily quota left", daily, "10.0.0.1," + today + ",3599", true},
        {"daily quota used up, even unrestricted", daily, "10.0.0.1," + today + ",3600", false},
        {"yesterday does not count for the day", daily, "10.0.0.1," + yesterday + ",9999", true},
        {"seven-day quota left", week, "10.0.0.1," + today + ",3600," + yesterday + ",3599", true},
        {"seven-day quota used up", week, "10.0.0.1," + today + ",3600," + yesterday + ",3600", false},
        {"another key's time", daily, "10.0.0.2," + today + ",9999", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Configure({c.entry});
        // Written for each case because the Stop before it saved its own table, and before Start
        // so that the new pass begins with these times.
        dir.Write("UserTime.dat", c.stored + "\r\n");
        Start();
        EXPECT_EQ(Check("10.0.0.1", 3), c.admitted);
        Stop();
    }
}

TEST_F(UserRightsTest, AddressAdmissionMakesOneRecordAndOneLine) {
    // The second entry repeats an address of the first one's range, so the client matches both and
    // must still get a single record.
    Configure({Address("192.168.0.1", "192.168.0.9"), Address("192.168.0.7")});
    Start();
    EXPECT_TRUE(Check("192.168.0.7", 3));
    EXPECT_TRUE(Check("192.168.0.7", 4));
    EXPECT_EQ(rights->GetLoggedInCount(), 1u);
    // Administration is judged by the entries alone and makes no record.
    EXPECT_TRUE(Check("192.168.0.8", 8));
    EXPECT_EQ(rights->GetLoggedInCount(), 1u);
    // Ends the pass before the log is read, since the log-out line of a client still logged in is
    // written only then.
    Stop();
    std::string log = UserLog();
    EXPECT_EQ(Count(log, "192.168.0.7 logged in.\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "192.168.0.7 logged out.\r\n"), 1u) << log;
    EXPECT_EQ(Count(log, "192.168.0.8"), 0u);
}

TEST_F(UserRightsTest, AccountLogin) {
    Entry guest = Windowed(Account("guest", "Secret"), "08:00", "17:00");
    Configure({guest});
    Start();
    // At noon the window is open, so these four fail on the name or password alone. Both are
    // compared with letter case, and a password that is only the beginning of the right one does
    // not pass.
    EXPECT_FALSE(Login("192.168.0.7", "Guest", "Secret"));
    EXPECT_FALSE(Login("192.168.0.7", "guest", "secret"));
    EXPECT_FALSE(Login("192.168.0.7", "guest", "Secre"));
    EXPECT_FALSE(Login("192.168.0.7", "guest", ""));
    clock.Set(Wednesday(17, 0));
    EXPECT_FALSE(Login("192.168.0.7", "guest", "Secret")) << "the end minute is outside at a login";
    clock.Set(Wednesday(16, 59));
    EXPECT_TRUE(Login("192.168.0.7", "guest", "Secret"));
    // The record admits the client's address until the window closes.
    EXPECT_TRUE(Check("192.168.0.7", 3));
    clock.Set(Wednesday(17, 0));
    EXPECT_TRUE(Check("192.168.0.7", 3)) << "the end minute is inside at a re-test";
    clock.Set(Wednesday(17, 1));
    EXPECT_FALSE(Check("192.168.0.7", 3));
    EXPECT_EQ(rights->GetLoggedInCount(), 0u) << "a refused re-test logs out";
    Stop();
    std::string log = UserLog();
    EXPECT_NE(log.find("192.168.0.7 (guest) logged in.\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("192.168.0.7 (guest) logged out.\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Secret"), std::string::npos);
}

TEST_F(UserRightsTest, LoginReplacesTheAddressAndTheAccountElsewhere) {
    Configure({Account("alice", "a"), Account("bob", "b"), Address("10.0.0.5")});
    Start();
    ASSERT_TRUE(Login("10.0.0.1", "alice", "a"));
    ASSERT_TRUE(Check("10.0.0.5", 3));
    ASSERT_TRUE(Login("10.0.0.2", "bob", "b"));
    EXPECT_EQ(rights->GetLoggedInCount(), 3u);
    // alice moves to bob's address: bob's record there goes, then alice's at 10.0.0.1.
    ASSERT_TRUE(Login("10.0.0.2", "alice", "a"));
    EXPECT_EQ(rights->GetLoggedInCount(), 2u);
    std::string log = UserLog();
    size_t bobOut = log.find("10.0.0.2 (bob) logged out.");
    size_t aliceOut = log.find("10.0.0.1 (alice) logged out.");
    size_t aliceIn = log.find("10.0.0.2 (alice) logged in.");
    ASSERT_NE(bobOut, std::string::npos) << log;
    ASSERT_NE(aliceOut, std::string::npos) << log;
    ASSERT_NE(aliceIn, std::string::npos) << log;
    EXPECT_LT(bobOut, aliceOut);
    EXPECT_LT(aliceOut, aliceIn);

    // The log-out by name ignores letter case; the one by address needs the exact address.
    EXPECT_FALSE(rights->LogoutByName("alice", "b"));
    EXPECT_TRUE(rights->LogoutByName("ALICE", "A"));
    EXPECT_FALSE(rights->LogoutByAddress(From("10.0.0.50")));
    EXPECT_TRUE(rights->LogoutByAddress(From("10.0.0.5")));
    EXPECT_EQ(rights->GetLoggedInCount(), 0u);
}

TEST_F(UserRightsTest, AdministrationRightOfARecord) {
    Entry admin = Windowed(Account("admin", "pw"), "08:00", "09:00");
    admin.services = "00000";
    admin.admin = "1";
    Entry plain = Account("user", "pw");
    plain.admin = "0";
    // Idle log-out is switched off, because the clock jumps from 8:30 to 20:00 and the record
    // would otherwise end for idleness before its rights are tested.
    Configure({admin, plain}, "AutoLogoffTime=0\r\n");
    clock.Set(Wednesday(8, 30));
    Start();
    ASSERT_TRUE(Login("10.0.0.1", "admin", "pw"));
    clock.Set(Wednesday(20));
    EXPECT_TRUE(Check("10.0.0.1", 8)) << "no time rule for administration";
    // The window is closed by now, and a failed time test would log the client out. That the
    // record stays shows that the missing service right is judged before the time.
    EXPECT_FALSE(Check("10.0.0.1", 3));
    EXPECT_EQ(rights->GetLoggedInCount(), 1u) << "a missing right keeps the record";
    ASSERT_TRUE(Login("10.0.0.2", "user", "pw"));
    EXPECT_FALSE(Check("10.0.0.2", 8));
    EXPECT_TRUE(Check("10.0.0.2", 3));
}

TEST_F(UserRightsTest, IdleRecordsAreLoggedOut) {
    struct Case {
        const char* autoLogoff; // nullptr: key missing
        int64_t idle;
        bool stays;
    } cases[] = {{nullptr, 300, true}, {nullptr, 301, false}, {"", 301, false}, {" ", 301, false},
                 {"0", 1000000, true},  {"-5", 1000000, true},  {"60", 61, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.autoLogoff ? c.autoLogoff : "(missing)");
        Configure({Account("guest", "pw")}, c.autoLogoff ? "AutoLogoffTime=" + std::string(c.autoLogoff) + "\r\n" : "");
        clock.Set(Wednesday(12));
        Start();
        ASSERT_TRUE(Login("10.0.0.1", "guest", "pw"));
        clock.Advance(c.idle);
        // Another client's check puts the record to the rule as well.
        EXPECT_FALSE(Check("10.0.0.2", 3));
        EXPECT_EQ(rights->GetLoggedInCount(), c.stays ? 1u : 0u);
        // For a record that is gone this fails because an account entry does not admit an address
        // by itself; a new login would be needed.
        EXPECT_EQ(Check("10.0.0.1", 3), c.stays);
        Stop();
    }
}

TEST_F(UserRightsTest, RunningTimeCountsAgainstTheDailyQuota) {
    Entry guest = Account("guest", "pw");
    guest.daily = "1";
    guest.dailyHours = "1";
    Configure({guest});
    const std::string today = FormatDayNumber(LocalDayNumber(Wednesday(12)));
    // 3540 seconds are 59 of the 60 minutes allowed, so the login still passes with one minute
    // left.
    dir.Write("UserTime.dat", "guest," + today + ",3540\r\n");
    Start();
    ASSERT_TRUE(Login("10.0.0.1", "guest", "pw"));
    // Online time runs up to the last successful re-test.
    clock.Advance(120);
    // Passes although 120 seconds have gone by, because they are added only through this success:
    // 3540 + 120 = 3660. The next check then finds the quota of 3600 exceeded.
    EXPECT_TRUE(Check("10.0.0.1", 3));
    clock.Advance(1);
    EXPECT_FALSE(Check("10.0.0.1", 3)) << "61 minutes are not below 60";
    EXPECT_EQ(rights->GetLoggedInCount(), 0u);
    EXPECT_FALSE(Login("10.0.0.1", "guest", "pw"));
    Stop();
    // 3660 and not 3661: the last second ended in a refused check and is not counted.
    EXPECT_EQ(dir.Read("UserTime.dat"), "guest," + today + ",3660\r\n");
}

TEST_F(UserRightsTest, OnlineTimeFileAcrossPasses) {
    Entry quota = Address("10.0.0.1");
    quota.daily = "1";
    quota.dailyHours = "5";
    Configure({quota, Address("10.0.0.2")});
    Start();
    ASSERT_TRUE(Check("10.0.0.1", 3));
    ASSERT_TRUE(Check("10.0.0.2", 3));
    clock.Advance(100);
    // These second checks make the 100 seconds count; without them the time since the first check
    // would be missing from the file.
    ASSERT_TRUE(Check("10.0.0.1", 3));
    ASSERT_TRUE(Check("10.0.0.2", 3));
    Stop();
    // Only records with a quota are counted.
    const std::string today = FormatDayNumber(LocalDayNumber(clock.Get()));
    EXPECT_EQ(dir.Read("UserTime.dat"), "10.0.0.1," + today + ",100\r\n");

    Start();
    EXPECT_TRUE(Check("10.0.0.1", 3));
    clock.Advance(50);
    EXPECT_TRUE(Check("10.0.0.1", 3));
    Stop();
    // The new pass carries on from the stored table: 100 + 50 = 150 for the same day.
    EXPECT_EQ(dir.Read("UserTime.dat"), "10.0.0.1," + today + ",150\r\n");

    // A pass that ends with an empty table leaves no file.
    clock.Advance(8 * 86400);
    Start();
    Stop();
    EXPECT_FALSE(platform::FileExists(dir.File("UserTime.dat")));
}

TEST_F(UserRightsTest, DaysCountByTheCalendarAcrossDaylightSaving) {
    // Summer time starts on 29 March 2015: that day has 23 hours.
    Entry quota = Address("10.0.0.1");
    quota.week = "1";
    quota.weekHours = "10";
    Configure({quota});
    dir.Write("UserTime.dat", "10.0.0.1,29.03.2015,100,24.03.2015,20,23.03.2015,5\r\n");
    // On 30 March the seven days reach back to the 24th, so the 23rd is dropped. Counting in
    // blocks of 86400 seconds would go wrong: from midnight on the 23rd to midnight on the 30th
    // there are 7 days less one hour, which rounds down to 6 and would keep it.
    clock.Set(LocalTime(2015, 3, 30, 12));
    Start();
    // No client logs in, so the old day is dropped by loading and saving alone.
    Stop();
    EXPECT_EQ(dir.Read("UserTime.dat"), "10.0.0.1,29.03.2015,100,24.03.2015,20\r\n");
}

TEST_F(UserRightsTest, AccountingThreadMovesOnAtMidnightAndLogsIdleClientsOut) {
    CUserRights::SetAccountingCadence(std::chrono::milliseconds(1), 2);
    Entry guest = Account("guest", "pw");
    guest.daily = "1";
    guest.dailyHours = "5";
    Configure({guest}, "AutoLogoffTime=600\r\n");
    clock.Set(Wednesday(23, 50));
    Start();
    ASSERT_TRUE(Login("10.0.0.1", "guest", "pw"));
    clock.Advance(300);
    ASSERT_TRUE(Check("10.0.0.1", 3));
    // Past midnight: the 300 s count for Wednesday, and idleness counts from the day change.
    const uint64_t passes = CUserRights::AccountingPasses();
    clock.Set(LocalTime(2015, 3, 5, 0, 0, 10));
    // Waits for two passes, since one that was already under way when the clock was set may still
    // have worked with the old day.
    ASSERT_TRUE(WaitFor([&] { return CUserRights::AccountingPasses() >= passes + 2; }, std::chrono::seconds(5)));
    // Moves to 00:10:00. Counted from the last check at 23:55 the client would be idle for 900
    // seconds and past the limit of 600; counted from the day change at 00:00:10 it is 590, so the
    // record stays.
    clock.Advance(590);
    EXPECT_EQ(rights->GetLoggedInCount(), 1u);
    ASSERT_TRUE(Check("10.0.0.1", 3));
    clock.Advance(601);
    // No client calls Check here, so only the accounting thread can end the record; the test waits
    // because that happens on another thread.
    EXPECT_TRUE(WaitFor([&] { return rights->GetLoggedInCount() == 0; }, std::chrono::seconds(5)));
    Stop();
    // Thursday gets the 590 seconds up to the last successful check, without the 601 idle ones.
    // The time between 23:55 and the day change counts for neither day, and the newest day stands
    // first.
    EXPECT_EQ(dir.Read("UserTime.dat"), "guest,05.03.2015,590,04.03.2015,300\r\n");
    EXPECT_NE(UserLog().find("10.0.0.1 (guest) logged out."), std::string::npos);
}

TEST_F(UserRightsTest, UrlLists) {
    Entry refuse = Address("10.0.0.1");
    refuse.urlMode = "1";
    Entry allowOnly = Address("10.0.0.2");
    Entry fromFile = Address("10.0.0.3");
    Configure({refuse, allowOnly, fromFile, Address("10.0.0.4")});
    dir.Write("patterns.txt", "# comment\r\n\r\na.b\r\n");
    std::string ini = dir.Read("Ixta.ini");
    // Appends to the text Configure wrote, which ends in the entries section, so the new keys
    // belong to the same section as User1 and User3.
    WriteIni(ini + "User1Domains=a.b,+c.d,,e\r\nUser3Domains=@patterns.txt\r\n");
    Start();
    std::vector<std::string> patterns{"untouched"};
    int mode = 7;
    // Nobody has been checked yet, so there is no record to take a list from. The marker values
    // show that a refusal leaves both outputs as they were.
    EXPECT_FALSE(rights->GetUrlFilter(From("10.0.0.1"), patterns, mode));
    EXPECT_EQ(patterns, std::vector<std::string>{"untouched"});
    EXPECT_EQ(mode, 7);
    struct Case {
        const char* client;
        int mode;
        std::vector<std::string> patterns;
    } cases[] = {
        {"10.0.0.1", 1, {"a\\.b", "+c\\.d", "e"}},
        {"10.0.0.2", 0, {}},
        {"10.0.0.3", 0, {"a\\.b"}},
        {"10.0.0.4", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        ASSERT_TRUE(Check(c.client, 3));
        ASSERT_TRUE(rights->GetUrlFilter(From(c.client), patterns, mode));
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(patterns, c.patterns);
    }
}

// An administrator who mends an entry and tries again at once sees the
// change: the entry's machines are logged out at their next check and judged
// by the entry as it now stands; machines of other entries stay logged in.
TEST_F(UserRightsTest, AChangedEntryAppliesToItsLoggedInMachinesAtOnce) {
    Entry office = Address("10.0.0.1");
    Configure({office, Account("guest", "pw"), Address("10.0.0.3")});
    Start();
    ASSERT_TRUE(Check("10.0.0.1", 3));
    ASSERT_TRUE(Login("10.0.0.2", "guest", "pw"));
    ASSERT_TRUE(Check("10.0.0.3", 3));
    std::vector<std::string> patterns;
    int mode = 7;
    ASSERT_TRUE(rights->GetUrlFilter(From("10.0.0.1"), patterns, mode));
    EXPECT_EQ(patterns, std::vector<std::string>{}); // allow only, nothing: every URL refused

    // The office's list filled in, the guest's proxy right taken away.
    Entry guest = Account("guest", "pw");
    guest.services = "01111";
    // Rewrites the file while the object is running and without moving the clock, so the change
    // may not depend on a restart or on time passing. The entries keep their order, so User3 reads
    // the same as before.
    Configure({office, guest, Address("10.0.0.3")});
    // The office entry's own value is unchanged; only its list is new, and that alone must count
    // as a change of the entry.
    WriteIni(dir.Read("Ixta.ini") + "User1Domains=intern.test\r\n");
    // One call does both: it ends the old record and admits the client again by the new entry,
    // hence the single log-out line and the new pattern below.
    EXPECT_TRUE(Check("10.0.0.1", 3));
    ASSERT_TRUE(rights->GetUrlFilter(From("10.0.0.1"), patterns, mode));
    EXPECT_EQ(patterns, std::vector<std::string>{"intern\\.test"});
    EXPECT_FALSE(Check("10.0.0.2", 3));
    EXPECT_TRUE(Check("10.0.0.3", 3));
    EXPECT_EQ(rights->GetLoggedInCount(), 2u);
    const std::string log = UserLog();
    EXPECT_EQ(Count(log, "10.0.0.1 logged out."), 1u);
    EXPECT_EQ(Count(log, "10.0.0.2 (guest) logged out."), 1u);
    EXPECT_EQ(Count(log, "10.0.0.3 logged out."), 0u);
}

TEST_F(UserRightsTest, SharedStateLivesFromFirstToLastInstance) {
    Configure({Address("10.0.0.1")});
    Start();
    {
        // Makes the record through a second object that ends with this block. The record must
        // outlast it, since the first object still holds the shared state; only the Stop below,
        // which ends the last one, clears it.
        CUserRights second;
        EXPECT_TRUE(second.CheckAddress(From("10.0.0.1"), 3));
    }
    EXPECT_EQ(rights->GetLoggedInCount(), 1u) << "the second object shares the login list";
    Stop();
    Start();
    EXPECT_EQ(rights->GetLoggedInCount(), 0u) << "a new pass starts with nobody logged in";
}
