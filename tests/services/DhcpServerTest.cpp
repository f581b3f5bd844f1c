/*
 * Checks the DHCP server from raw request bytes to the reply and the lease file. The parser,
 * hardware and line-format tests call static functions on hand-built data. The fixture tests drive
 * a CDhcpServer through settings in "Ixta.ini": a request goes into ChooseAddress, which picks an
 * address and, for kRequest, records a lease and appends it to "Dhcp.adb", while kDiscover only
 * proposes one. The lease list is reached through static functions of CDhcpServer and not through
 * the server object, so tests stand in for a restart by calling LoadLeases, which fills the list
 * again from the file.
 */
#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "server/ServerClock.h"
#include "services/CDhcpServer.h"
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The default client. Client() replaces the last byte to get others, and lease lines show this
// address as 02.00.00.00.00.01.
const uint8_t kMac[6] = {2, 0, 0, 0, 0, 1};

// A BOOTP request with the options given as raw bytes after the cookie.
Bytes Request(const Bytes& options, uint8_t hlen = 6, const uint8_t* mac = kMac) {
    // 236 bytes of fixed BOOTP header and 4 of cookie, so the first option starts at offset 240.
    // Fields not set below stay zero.
    Bytes d(240 + options.size(), 0);
    d[0] = 1;
    d[1] = 1;
    d[2] = hlen;
    // First and last byte of the four-byte transaction id. The two differ, so a parser that
    // swapped the byte order would give 0xCD0000AB and not 0xAB0000CD.
    d[4] = 0xAB;
    d[7] = 0xCD;
    // Six bytes are copied whatever hlen says, so a test can claim a length the address doesn't
    // have; mac must point to at least six.
    std::memcpy(d.data() + 28, mac, 6);
    const uint8_t cookie[] = {0x63, 0x82, 0x53, 0x63};
    std::memcpy(d.data() + 236, cookie, 4);
    std::copy(options.begin(), options.end(), d.begin() + 240);
    return d;
}

bool Parse(const Bytes& d, DhcpRequest& request) { return CDhcpServer::ParseRequest(d.data(), d.size(), request); }

TEST(DhcpParse, FieldsAndOptions) {
    DhcpRequest r;
    // Options are code, length, value: 12, 4, "host" is the host name, and 50 and 54 carry an
    // address as four raw bytes, which the parser turns into dotted text.
    ASSERT_TRUE(Parse(Request({53, 1, 3, 12, 4, 'h', 'o', 's', 't', 50, 4, 10, 0, 0, 9, 54, 4, 10, 0, 0, 1, 55, 3, 1, 3,
                               1, 0, 255}),
                      r));
    EXPECT_EQ(r.op, 1);
    EXPECT_EQ(r.xid, 0xAB0000CDu);
    EXPECT_EQ(r.messageType, 3);
    EXPECT_EQ(r.hostName, "host");
    EXPECT_EQ(r.requestedAddress, "10.0.0.9");
    EXPECT_EQ(r.serverIdentifier, "10.0.0.1");
    // Order and repeats are kept as sent. Answering a repeated code only once is the work of
    // BuildReply, tested further down.
    EXPECT_EQ(r.requestedOptions, (std::vector<int>{1, 3, 1}));
    EXPECT_EQ(r.magicCookie, 0x63825363u);
}

// Three ways for a datagram to promise more than it holds: a header one byte short of 236, a host
// name that claims 10 bytes with one present, and an option code as the very last byte.
TEST(DhcpParse, MalformedDatagramsAreRefused) {
    struct Case {
        const char* what;
        Bytes datagram;
    } cases[] = {
        {"shorter than 236 bytes", Bytes(235, 0)},
        {"option value past the end", Request({53, 1, 1, 12, 10, 'a'})},
        {"option length byte missing", Request({53, 1, 1, 12})},
    };
    for (const auto& c : cases) {
        DhcpRequest r;
        EXPECT_FALSE(Parse(c.datagram, r)) << c.what;
    }
}

// The hardware field of a BOOTP header has 16 bytes, so a claimed length of 200 is cut to 16. Code
// that later uses hlen to walk chaddr relies on that bound.
TEST(DhcpParse, LongHardwareLengthCountsAs16) {
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    DhcpRequest r;
    ASSERT_TRUE(Parse(Request({53, 1, 1, 255}, 200, mac), r));
    EXPECT_EQ(r.hlen, 16);
}

// Option 52 with value 3 says that the file field (offset 108) and the sname field (offset 44)
// hold options too. Each has its own end mark 255, and the message type is found only in the one,
// the host name only in the other.
TEST(DhcpParse, OverloadReadsFileThenSname) {
    Bytes d = Request({52, 1, 3, 255});
    const uint8_t file[] = {53, 1, 1, 255};
    const uint8_t sname[] = {12, 2, 'h', 'i', 255};
    std::memcpy(d.data() + 108, file, sizeof file);
    std::memcpy(d.data() + 44, sname, sizeof sname);
    DhcpRequest r;
    ASSERT_TRUE(Parse(d, r));
    EXPECT_EQ(r.messageType, 1);
    EXPECT_EQ(r.hostName, "hi");
}

// A cut datagram is accepted only where it ends between two options, and
// whatever it yields is what the whole datagram holds, never bytes past the cut.
TEST(DhcpParse, EveryCutOfADatagramIsSafe) {
    // The trailing 255 is the length byte of option 55, not an end mark: the 255 sevens added next
    // are its value, and the last byte pushed ends the options. The sizes are 254, then 509, then
    // 510.
    Bytes d = Request({53, 1, 1, 52, 1, 3, 12, 4, 'h', 'o', 's', 't', 55, 255});
    d.resize(d.size() + 255, 7);
    d.push_back(255);
    // Where each option ends: 240 + 3 for the message type, + 3 for the overload, + 6 for the host
    // name, + 257 for the longest possible option, + 1 for the end mark.
    const std::vector<size_t> optionEnds = {243, 246, 252, 509, 510};
    DhcpRequest whole;
    ASSERT_TRUE(Parse(d, whole));
    ASSERT_EQ(whole.requestedOptions, std::vector<int>(255, 7));
    for (size_t length = 0; length <= d.size(); ++length) {
        DhcpRequest r;
        // The buffer stays whole and only the length passed shrinks, so the parser has to go by
        // the length alone.
        const bool parsed = CDhcpServer::ParseRequest(d.data(), length, r);
        // From 236 to 240 the header is complete and no option has begun, so a missing or partial
        // cookie is still accepted here.
        const bool betweenOptions =
            length >= 236 && (length <= 240 || std::count(optionEnds.begin(), optionEnds.end(), length) > 0);
        EXPECT_EQ(parsed, betweenOptions) << length;
        // A refused datagram may leave fields filled from before the cut, but each is either
        // untouched or complete: a host name of "ho" would fail here.
        EXPECT_TRUE(r.messageType == 0 || r.messageType == whole.messageType) << length;
        EXPECT_TRUE(r.hostName.empty() || r.hostName == whole.hostName) << length;
        EXPECT_TRUE(r.requestedOptions.empty() || r.requestedOptions == whole.requestedOptions) << length;
        EXPECT_LE(r.hlen, 6) << length;
    }
}

TEST(DhcpRange, HardwareAsRawBytesOrHexText) {
    DhcpRequest r;
    r.hlen = 6;
    // Raw bytes count as text up to the zeros that fill them: "abc" matches, while "ab" doesn't,
    // as the third byte is not zero.
    std::memcpy(r.chaddr, "abc\0\0\0", 6);
    EXPECT_TRUE(CDhcpServer::HardwareMatches("abc", r));
    EXPECT_FALSE(CDhcpServer::HardwareMatches("ab", r));
    std::memcpy(r.chaddr, kMac, 6);
    EXPECT_TRUE(CDhcpServer::HardwareMatches("02:00:00:00:00:01", r));
    EXPECT_TRUE(CDhcpServer::HardwareMatches("02-00-00-00-00-01", r));
    EXPECT_FALSE(CDhcpServer::HardwareMatches("02:00:00:00:00:02", r));
    // An empty setting matches no client; otherwise an entry with its hardware left blank would
    // give its address to anyone.
    EXPECT_FALSE(CDhcpServer::HardwareMatches("", r));
}

TEST(DhcpLeaseFile, LinesRoundTripAndHostNamesCannotForgeLines) {
    DhcpLease lease;
    lease.address = "10.0.0.9";
    // A client picks its own host name, so this one tries to end its line and start a second lease
    // for 10.0.0.10. Line breaks and spaces each become "_", which keeps it a single field on a
    // single line.
    lease.hostName = "evil\r\n10.0.0.10 01 x 9 9(";
    lease.hardwareLength = 6;
    std::memcpy(lease.hardware, kMac, 6);
    // The two times differ, so a mix-up shows: in the line the expiry comes first and the lease
    // end second, right before the "(".
    lease.leaseEnd = 1800000000;
    lease.expiry = 1800003600;
    const std::string line = DhcpLeaseList::FormatLine(lease);
    // The first newline found is also the last character, so the lease takes exactly one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.rfind("10.0.0.9 02.00.00.00.00.01 evil__10.0.0.10_01_x_9_9( 1800003600 1800000000(", 0), 0u);

    DhcpLease back;
    // Parsed without its "\r\n"; the empty-name case below passes the line with the ending still
    // on. Both forms are accepted.
    ASSERT_TRUE(DhcpLeaseList::ParseLine(line.substr(0, line.size() - 2), back));
    EXPECT_EQ(back.address, "10.0.0.9");
    EXPECT_EQ(back.hardwareLength, 6);
    EXPECT_EQ(back.expiry, 1800003600);
    EXPECT_EQ(back.leaseEnd, 1800000000);

    lease.hostName.clear();
    const std::string empty = DhcpLeaseList::FormatLine(lease);
    // An empty name leaves two spaces in a row. The parser must count that as an empty field, or
    // the expiry would be read as the name.
    EXPECT_NE(empty.find("02.00.00.00.00.01  1800003600 "), std::string::npos);
    ASSERT_TRUE(DhcpLeaseList::ParseLine(empty, back));
    EXPECT_EQ(back.hostName, "");

    // In turn: nothing at all, no lease end after the expiry, hardware that isn't hex, and an
    // expiry that isn't a number.
    for (const char* bad : {"", "10.0.0.9 02.00 x 5", "10.0.0.9 ZZ.00 x 5 6(x)", "10.0.0.9 02 x five 6(x)"})
        EXPECT_FALSE(DhcpLeaseList::ParseLine(bad, back)) << bad;
}

// A server on loopback (port 0) in a working folder of its own.
class DhcpServerTest : public ::testing::Test {
protected:
    // The folder is changed and the settings are written before the server is built, so its
    // constructor already sees both.
    void SetUp() override {
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.Path());
        WriteIni("");
        try {
            server = std::make_unique<CDhcpServer>(inet_addr("127.0.0.1"), 0);
        } catch (const CSocketError& error) {
            // A skip in SetUp leaves out the test body, but TearDown still runs, with server still
            // null.
            GTEST_SKIP() << "no socket tied to lo here: " << error.GetErrorCode();
        }
    }
    // The server goes first, so whatever it might still write by a relative name lands in the
    // test's folder. The old folder is restored before the member dir is destroyed, which happens
    // after TearDown.
    void TearDown() override {
        server.reset();
        std::filesystem::current_path(previous);
    }
    // The section is named after the adapter address that Choose passes to ChooseAddress. Tests
    // call this with the server running, and the next choice goes by the new keys.
    void WriteIni(const std::string& adapterKeys) {
        dir.Write("Ixta.ini", "[127.0.0.1]\r\n" + adapterKeys);
        CConfig(dir.File("Ixta.ini").c_str()).LoadFile();
    }
    // A request as the parser would leave it, without going through bytes. The last hardware byte
    // tells clients apart: the same number is the same client, whatever the host name.
    DhcpRequest Client(uint8_t last, int type, const std::string& hostName = "") {
        DhcpRequest r;
        r.op = 1;
        r.hlen = 6;
        std::memcpy(r.chaddr, kMac, 6);
        r.chaddr[5] = last;
        r.messageType = type;
        r.hostName = hostName;
        return r;
    }
    // Takes its own copy, so the chosen address never reaches the caller's request. With kRequest
    // this is no mere question: it stores a lease.
    std::string Choose(DhcpRequest r) {
        return server->ChooseAddress("127.0.0.1", r) ? r.chosenAddress : "none";
    }

    TempDir dir;
    std::filesystem::path previous;
    std::unique_ptr<CDhcpServer> server;
};

TEST_F(DhcpServerTest, RangeWalkSkipsFixedOwnAndTakenAddresses) {
    // Three kinds of entry: 2 ties an address to a host name, 1 is a range from first to last, and
    // 3 ties an address to a hardware address. Of .1 to .6, only .1 and .6 are left for clients
    // without an entry.
    WriteIni("DHCPGateway=10.0.0.2\r\nDHCPBroadcastadresse=10.0.0.4\r\n"
             "DHCPRange=2|printer|10.0.0.3,1|10.0.0.1|10.0.0.6,3|02:00:00:00:00:09|10.0.0.5\r\n");
    EXPECT_EQ(Choose(Client(1, dhcp::kDiscover)), "10.0.0.1");
    EXPECT_EQ(Choose(Client(1, dhcp::kRequest)), "10.0.0.1");
    EXPECT_EQ(Choose(Client(2, dhcp::kRequest)), "10.0.0.6"); // .2 gateway, .3 and .5 fixed, .4 broadcast
    EXPECT_EQ(Choose(Client(3, dhcp::kDiscover)), "none");    // the range is used up
    EXPECT_EQ(Choose(Client(4, dhcp::kDiscover, "printer")), "10.0.0.3");
    EXPECT_EQ(Choose(Client(9, dhcp::kDiscover)), "10.0.0.5");
    EXPECT_EQ(Choose(Client(1, dhcp::kDiscover)), "10.0.0.1"); // the lease holder keeps its address

    DhcpRequest ras = Client(1, dhcp::kDiscover);
    std::memcpy(ras.chaddr, "rAs", 3);
    EXPECT_EQ(Choose(ras), "none");
}

// A server with nothing to give says so in "Server.log" at start; one whose
// range is used up says so at the first client it can't serve, and again
// only once an address was free in between.
TEST_F(DhcpServerTest, NoAddressToGiveIsLoggedOnceUntilOneIsFreeAgain) {
    std::filesystem::create_directory(dir.File("Logfiles"));
    // Flushing comes first, as a line still waiting to be written would be missed in the count.
    // Logging goes on working afterwards: later calls find new lines.
    const auto lines = [this](const std::string& part) {
        g_LogFile.FlushAndStop();
        const std::string log = dir.Read("Logfiles/Server.log");
        size_t count = 0;
        for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++count;
        return count;
    };
    const std::string nothing = "DhcpServer 127.0.0.1: DHCPRange in [127.0.0.1] gibt keine Adresse";
    const std::string usedUp = "DhcpServer 127.0.0.1: jede Adresse von DHCPRange in [127.0.0.1] ist vergeben";
    // SetUp's server started with no range and so has already logged. It is removed, the log
    // flushed and the file deleted, in that order, so that the counts below start from zero.
    server.reset();
    g_LogFile.FlushAndStop();
    std::filesystem::remove(dir.File("Logfiles/Server.log"));
    server = std::make_unique<CDhcpServer>(inet_addr("127.0.0.1"), 0);
    EXPECT_EQ(lines(nothing), 1u);
    EXPECT_EQ(Choose(Client(1, dhcp::kDiscover)), "none");
    EXPECT_EQ(lines(nothing), 1u);

    WriteIni("DHCPRange=1|10.0.0.1|10.0.0.1\r\n");
    server.reset();
    server = std::make_unique<CDhcpServer>(inet_addr("127.0.0.1"), 0);
    EXPECT_EQ(lines(nothing), 1u);
    EXPECT_EQ(Choose(Client(1, dhcp::kRequest)), "10.0.0.1");
    // Three refusals from two clients give a single line, which names the first of them, client 2.
    for (uint8_t client : {2, 3, 2}) EXPECT_EQ(Choose(Client(client, dhcp::kDiscover)), "none");
    // The literal is split because "c" is a hex digit: unsplit, the escape would read on as \xFCc
    // and no longer be one character.
    EXPECT_EQ(lines(usedUp + " oder zur\xFC" "ckgehalten: 02:00:00:00:00:02 und weitere neue Clients"), 1u);
    EXPECT_EQ(lines(usedUp), 1u);

    // The release makes .1 free and client 3 takes it, so client 4's refusal counts as a new
    // shortage and is logged a second time.
    EXPECT_TRUE(server->RemoveLease(Client(1, dhcp::kRelease)));
    EXPECT_EQ(Choose(Client(3, dhcp::kRequest)), "10.0.0.1");
    EXPECT_EQ(Choose(Client(4, dhcp::kDiscover)), "none");
    EXPECT_EQ(lines(usedUp), 2u);

    // With only a fixed entry the server does have an address to give, so a message of its own
    // appears, and only when a client without an entry asks.
    WriteIni("DHCPRange=2|printer|10.0.0.99\r\n");
    server.reset();
    server = std::make_unique<CDhcpServer>(inet_addr("127.0.0.1"), 0);
    EXPECT_EQ(Choose(Client(5, dhcp::kDiscover, "printer")), "10.0.0.99");
    EXPECT_EQ(Choose(Client(6, dhcp::kDiscover)), "none");
    EXPECT_EQ(lines("DHCPRange in [127.0.0.1] enth\xE4lt keinen Adressbereich: 02:00:00:00:00:06"), 1u);
}

// The addresses in use are kept apart from the lease list; every way a lease
// ends or comes back must show in the next free address.
TEST_F(DhcpServerTest, AddressesFreedAndReloadedShowInTheNextChoice) {
    WriteIni("DHCPRange=1|10.0.0.10|10.0.0.20,1|10.0.1.250|10.0.2.5\r\nDHCPLeaseTime=100\r\n");
    for (uint8_t client = 1; client <= 3; ++client)
        EXPECT_EQ(Choose(Client(client, dhcp::kRequest)), "10.0.0." + std::to_string(9 + client));
    // The freed .11 lies below the next unused .13, so the walk must start from the lowest address
    // again.
    EXPECT_TRUE(server->RemoveLease(Client(2, dhcp::kRelease)));
    EXPECT_EQ(Choose(Client(4, dhcp::kDiscover)), "10.0.0.11");

    // Read back from the file: the same addresses are taken. A text this
    // server never writes ("10.0.0.011") names no address of the walk.
    DhcpLease odd;
    // Read as a number this would be .11, and client 4 would then be refused that address below.
    odd.address = "10.0.0.011";
    odd.hardwareLength = 6;
    std::memcpy(odd.hardware, kMac, 6);
    odd.hardware[5] = 7;
    odd.leaseEnd = odd.expiry = ServerTimeNow() + 500;
    // Written past the lease list, straight into the file, so only LoadLeases can bring it in.
    dir.Write("Dhcp.adb", dir.Read("Dhcp.adb") + DhcpLeaseList::FormatLine(odd));
    ASSERT_TRUE(CDhcpServer::LoadLeases());
    EXPECT_EQ(Choose(Client(4, dhcp::kRequest)), "10.0.0.11");
    EXPECT_EQ(Choose(Client(5, dhcp::kRequest)), "10.0.0.13");

    // An expired lease gives its address back at the next look-up.
    {
        // Ages the lease in place under the list's lock. The file keeps the old expiry, so what
        // follows tests the look-up and not the loading.
        std::lock_guard<std::mutex> guard(CDhcpServer::Leases().Lock());
        for (const DhcpLease& lease : CDhcpServer::Leases().Leases())
            if (lease.address == "10.0.0.10") const_cast<DhcpLease&>(lease).expiry = ServerTimeNow() - 1;
    }
    EXPECT_EQ(Choose(Client(6, dhcp::kDiscover)), "10.0.0.10");

    // A full first range goes on to the next, across a byte boundary.
    for (uint8_t client = 10; client < 18; ++client) Choose(Client(client, dhcp::kRequest));
    EXPECT_EQ(Choose(Client(20, dhcp::kRequest)), "10.0.1.250");
    for (uint8_t client = 21; client < 26; ++client) Choose(Client(client, dhcp::kRequest));
    EXPECT_EQ(Choose(Client(27, dhcp::kRequest)), "10.0.2.0");
}

TEST_F(DhcpServerTest, LeasesPersistRenewAndExpire) {
    // A maximum of 50 below the lease time of 100 counts as 100, so both stored times come out
    // equal.
    WriteIni("DHCPRange=1|10.0.0.10|10.0.0.20\r\nDHCPLeaseTime=100\r\nDHCPMaxLeaseTime=50\r\n");
    EXPECT_EQ(Choose(Client(1, dhcp::kRequest)), "10.0.0.10");
    const std::string file = dir.Read("Dhcp.adb");
    ASSERT_EQ(CDhcpServer::Leases().Leases().size(), 1u);
    const DhcpLease lease = CDhcpServer::Leases().Leases().front();
    EXPECT_EQ(lease.expiry - lease.leaseEnd, 0); // the maximum is never below the lease time
    EXPECT_EQ(file, DhcpLeaseList::FormatLine(lease));

    // Read again on the next start, into an emptied list: one lease, not two.
    ASSERT_TRUE(CDhcpServer::LoadLeases());
    EXPECT_EQ(CDhcpServer::Leases().Leases().size(), 1u);

    // An expired lease is dropped at the next look-up, and from the file
    // when it is read again.
    {
        // Saving under the same lock puts the expired lease into the file, so the later LoadLeases
        // has a line to drop.
        std::lock_guard<std::mutex> guard(CDhcpServer::Leases().Lock());
        const_cast<DhcpLease&>(CDhcpServer::Leases().Leases().front()).expiry = ServerTimeNow() - 1;
        CDhcpServer::Leases().Save();
    }
    // A discover gets the freed address but stores nothing, so the list is empty after loading and
    // client 2 has no lease to release at the end.
    EXPECT_EQ(Choose(Client(2, dhcp::kDiscover)), "10.0.0.10");
    ASSERT_TRUE(CDhcpServer::LoadLeases());
    EXPECT_TRUE(CDhcpServer::Leases().Leases().empty());
    EXPECT_EQ(dir.Read("Dhcp.adb"), "");

    DhcpRequest release = Client(2, dhcp::kRelease);
    EXPECT_FALSE(server->RemoveLease(release));
}

// However long the lease times set, the lease stored is one the file reads
// back after a restart, and the time told ends no later than it.
TEST_F(DhcpServerTest, LongLeaseTimesEndWhereTheFileStillReadsThem) {
    SetServerTimeSource([]() -> int64_t { return 4000000000; }); // in 2096
    // The clock is shared by the whole process. A destructor sets it back even when an ASSERT
    // leaves the test early.
    struct RestoreClock {
        ~RestoreClock() { SetServerTimeSource(nullptr); }
    } restore;
    // 4000000000 + 2147483647 is 6147483647, far later than the file accepts. Stored uncapped, the
    // lease would be dropped at loading and its client's address given to another.
    WriteIni("DHCPRange=1|10.0.0.10|10.0.0.20\r\nDHCPLeaseTime=2147483647\r\nDHCPMaxLeaseTime=2147483647\r\n");
    EXPECT_EQ(Choose(Client(1, dhcp::kRequest)), "10.0.0.10");
    ASSERT_EQ(CDhcpServer::Leases().Leases().size(), 1u);
    const DhcpLease stored = CDhcpServer::Leases().Leases().front();
    EXPECT_EQ(stored.expiry, DhcpLeaseList::kLatestExpiry);
    EXPECT_EQ(stored.leaseEnd, DhcpLeaseList::kLatestExpiry);
    ASSERT_TRUE(CDhcpServer::LoadLeases());
    EXPECT_EQ(CDhcpServer::Leases().Leases().size(), 1u);
}

// Each change is one line appended; what the file says is what a restart
// finds, and it is written anew with just the leases at loading.
TEST_F(DhcpServerTest, ChangesAreAppendedAndReadBackAsTheLastLineOfEachClient) {
    WriteIni("DHCPRange=1|10.0.0.10|10.0.0.20\r\nDHCPLeaseTime=100\r\nDHCPMaxLeaseTime=200\r\n");
    EXPECT_EQ(Choose(Client(1, dhcp::kRequest)), "10.0.0.10");
    EXPECT_EQ(Choose(Client(2, dhcp::kRequest)), "10.0.0.11");
    EXPECT_EQ(Choose(Client(3, dhcp::kRequest)), "10.0.0.12");
    EXPECT_EQ(Choose(Client(1, dhcp::kRequest)), "10.0.0.10");
    EXPECT_TRUE(server->RemoveLease(Client(2, dhcp::kRelease)));
    std::vector<std::string> lines;
    const std::string file = dir.Read("Dhcp.adb");
    // Only text that ends in "\r\n" counts as a line; a remainder without it would not be
    // collected.
    for (size_t at = 0, end; (end = file.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(file.substr(at, end - at));
    // Three new leases, one renewal and one release. The renewal repeats the whole line, and the
    // release is "-" with the hardware address alone.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].rfind("10.0.0.10 02.00.00.00.00.01 ", 0), 0u);
    EXPECT_EQ(lines[4], "- 02.00.00.00.00.02");

    // A copy, since LoadLeases refills the list itself; after can be a reference because nothing
    // changes the list from there on.
    const std::vector<DhcpLease> before = CDhcpServer::Leases().Leases();
    ASSERT_TRUE(CDhcpServer::LoadLeases());
    const std::vector<DhcpLease>& after = CDhcpServer::Leases().Leases();
    ASSERT_EQ(after.size(), 2u);
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].address, before[i].address);
        EXPECT_EQ(after[i].expiry, before[i].expiry);
    }
    // Five lines have become two: client 1's renewal replaced its first line, and client 2's lease
    // and release cancelled out.
    EXPECT_EQ(dir.Read("Dhcp.adb"), DhcpLeaseList::FormatLine(after[0]) + DhcpLeaseList::FormatLine(after[1]));
}

// Steps on several workers share their syncs; whatever the order of their
// lines, releases and rewrites of the file, a restart finds exactly the leases
// that were answered and not released, each on an address of its own.
TEST_F(DhcpServerTest, ConcurrentStepsLeaveTheFileAsTheirAnswers) {
    // 1022 addresses for 240 clients, so no thread is refused for want of a free one.
    WriteIni("DHCPRange=1|10.0.0.1|10.0.3.254\r\n");
    constexpr int kThreads = 4;
    constexpr int kEach = 60; // together past the count that rewrites the file
    // One set per thread, so no lock is needed. It also matters for releases: another thread may
    // get a released address at once, and erasing it here leaves that thread's entry alone.
    std::vector<std::set<std::string>> held(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                DhcpRequest request = Client(static_cast<uint8_t>(i), dhcp::kRequest);
                // The fifth byte is the thread and the sixth the step, so no two steps share a
                // client.
                request.chaddr[4] = static_cast<uint8_t>(t);
                if (!server->ChooseAddress("127.0.0.1", request)) continue;
                // Only a lease whose flush succeeded is counted as answered and expected in the
                // file.
                EXPECT_TRUE(CDhcpServer::Leases().Flush());
                held[t].insert(request.chosenAddress);
                // Steps 0, 7, up to 56 release again: 9 of 60, which leaves 51 leases per thread
                // and 204 in all.
                if (i % 7 == 0) {
                    request.messageType = dhcp::kRelease;
                    EXPECT_TRUE(server->RemoveLease(request));
                    held[t].erase(request.chosenAddress);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> expected;
    for (const auto& addresses : held) expected.insert(addresses.begin(), addresses.end());

    ASSERT_TRUE(CDhcpServer::LoadLeases());
    std::set<std::string> loaded;
    for (const DhcpLease& lease : CDhcpServer::Leases().Leases()) loaded.insert(lease.address);
    // The set drops repeats, so equal sizes mean that no address was leased twice.
    EXPECT_EQ(CDhcpServer::Leases().Leases().size(), loaded.size());
    EXPECT_EQ(loaded, expected);
}

TEST_F(DhcpServerTest, FileOfEarlierVersionsLoadsAndACutLastLineIsLeftOut) {
    DhcpLease lease;
    lease.address = "10.0.0.15";
    lease.hardwareLength = 6;
    std::memcpy(lease.hardware, kMac, 6);
    lease.leaseEnd = lease.expiry = ServerTimeNow() + 500;
    const std::string whole = DhcpLeaseList::FormatLine(lease);
    lease.address = "10.0.0.16";
    lease.hardware[5] = 2;
    const std::string second = DhcpLeaseList::FormatLine(lease);
    // Cut at 30, the second line stops after the first digit of its expiry. Cut by one, only the
    // "\n" is missing, and the line is left out all the same: it counts only with its full ending.
    for (const auto& [text, count] : {std::pair{whole + second, 2u}, {whole + second.substr(0, 30), 1u},
                                      {whole + second.substr(0, second.size() - 1), 1u}}) {
        dir.Write("Dhcp.adb", text);
        ASSERT_TRUE(CDhcpServer::LoadLeases());
        EXPECT_EQ(CDhcpServer::Leases().Leases().size(), count) << text;
        EXPECT_EQ(CDhcpServer::Leases().Leases().front().address, "10.0.0.15");
    }
}

TEST_F(DhcpServerTest, FileIsWrittenAnewOnceAppendsOutnumberLeases) {
    WriteIni("DHCPRange=1|10.0.0.10|10.0.0.20\r\n");
    EXPECT_FALSE(CDhcpServer::LoadLeases()); // a start without a file: nothing appended yet
    EXPECT_EQ(Choose(Client(1, dhcp::kRequest)), "10.0.0.10");
    // With the first request this makes kMinAppendsBeforeRewrite + 2 changes for one client. Fewer
    // lines than that minimum prove the file was written anew on the way.
    for (size_t i = 0; i <= DhcpLeaseList::kMinAppendsBeforeRewrite; ++i)
        EXPECT_EQ(Choose(Client(1, dhcp::kRequest)), "10.0.0.10");
    const std::string file = dir.Read("Dhcp.adb");
    EXPECT_LT(std::count(file.begin(), file.end(), '\n'), static_cast<long>(DhcpLeaseList::kMinAppendsBeforeRewrite));
    ASSERT_TRUE(CDhcpServer::LoadLeases());
    EXPECT_EQ(CDhcpServer::Leases().Leases().size(), 1u);
}

TEST_F(DhcpServerTest, RepliesStayInside548BytesWithEveryOptionAsked) {
    // Longer than the 255 bytes that an option's single length byte can express.
    const std::string domain(300, 'd');
    WriteIni("DHCPRange=1|10.0.0.10|10.0.0.20\r\nDHCPSubnetmask=255.255.255.0\r\nDHCPGateway=10.0.0.1\r\n"
             "DHCPDnsServer=10.0.0.53\r\nDHCPBroadcastadresse=10.0.0.255\r\nDHCPDomainname=" + domain + "\r\n");
    DhcpRequest r = Client(1, dhcp::kDiscover);
    // Every code from 1 to 255, including 51, 53 and 54, which a reply carries anyway and must
    // still hold only once, and 255, which is the end mark.
    for (int code = 1; code <= 255; ++code) r.requestedOptions.push_back(code);
    r.requestedOptions.push_back(15); // asked twice, answered once
    // ChooseAddress has to come first: it fills in the request that BuildReply then writes out.
    ASSERT_TRUE(server->ChooseAddress("127.0.0.1", r));
    // The 16 extra bytes are filled with 0xEE, so a write past the reply size shows as a changed
    // byte.
    uint8_t reply[dhcp::kReplySize + 16];
    std::memset(reply, 0xEE, sizeof reply);
    size_t length = 0;
    server->BuildReply(reply, r, length);
    ASSERT_LE(length, dhcp::kReplySize);
    EXPECT_EQ(reply[dhcp::kReplySize], 0xEE);
    std::vector<int> codes;
    size_t pos = dhcp::kOptionsOffset;
    while (reply[pos] != 255) {
        codes.push_back(reply[pos]);
        if (reply[pos] == 15) {
            EXPECT_EQ(reply[pos + 1], 255); // the true length, at most 255
        }
        // Steps over code, length and value. The check after it ends the walk before a wrong
        // length could lead it past the reply.
        pos += 2 + reply[pos + 1];
        ASSERT_LT(pos, length);
    }
    // The end mark is the last byte counted: no padding follows it.
    EXPECT_EQ(pos + 1, length);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 15), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 54), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 53), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 51), 1);
}

TEST_F(DhcpServerTest, InvalidSettingsLeaveTheirOptionsOut) {
    // The gateway is no address and the mask is empty; DNS server and broadcast address aren't set
    // at all. Both cases must leave the option out and not send 0.0.0.0.
    WriteIni("DHCPRange=1|10.0.0.10|10.0.0.20\r\nDHCPGateway=nonsense\r\nDHCPSubnetmask=\r\n");
    DhcpRequest r = Client(1, dhcp::kDiscover);
    r.requestedOptions = {1, 3, 6, 28};
    ASSERT_TRUE(server->ChooseAddress("127.0.0.1", r));
    uint8_t reply[dhcp::kReplySize];
    size_t length = 0;
    server->BuildReply(reply, r, length);
    EXPECT_EQ(reply[24] | reply[25] | reply[26] | reply[27], 0); // giaddr 0
    // Code 51, the lease time, stands first, so nothing was written for the options asked before
    // it.
    EXPECT_EQ(reply[dhcp::kOptionsOffset], 51);                  // none of the four
    EXPECT_EQ(r.leaseTime, CDhcpServer::kDefaultLeaseTime);
}

} // namespace
