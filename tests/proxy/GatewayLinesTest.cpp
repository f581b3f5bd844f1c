// The gateways' text handling: gateway entries, the Telnet line editor, the
// FTP gateway's address parser and its control-line splitting.
#include "proxy/CFtpGateway.h"
#include "proxy/CTcpGateway.h"
#include "proxy/CTelnetGateway.h"
#include "foundation/StringHelpers.h"
#include "proxy/FtpControlLines.h"
#include "proxy/GatewayEntry.h"
#include "proxy/TelnetGatewayState.h"
#include "server/RedirectedNameTable.h"

#include <gtest/gtest.h>

namespace {

// The items are local port, target host, target port and an optional flag that turns the rights
// check off when it is 1. The rows refuse a port that is 0, 65536, signed or followed by a letter,
// and an empty host.
TEST(GatewayEntryTest, EntriesNeedThreeItemsAndDecimalPorts) {
    struct Case {
        const char* value;
        bool valid;
        uint16_t local;
        const char* host;
        uint16_t target;
        bool noCheck;
    } cases[] = {
        {"8080,intranet,80", true, 8080, "intranet", 80, false},
        {"8081,intranet,80,1", true, 8081, "intranet", 80, true},
        {"8081,intranet,80,0", true, 8081, "intranet", 80, false},
        {"53,DNS,53", true, 53, "DNS", 53, false},
        {"8082,intranet", false, 0, "", 0, false},
        {"0,intranet,80", false, 0, "", 0, false},
        {"8080,intranet,65536", false, 0, "", 0, false},
        {"80x,intranet,80", false, 0, "", 0, false},
        {"-1,intranet,80", false, 0, "", 0, false},
        {"8080,,80", false, 0, "", 0, false},
    };
    for (const Case& c : cases) {
        GatewayEntry entry;
        EXPECT_EQ(GatewayEntry::Parse(c.value, entry), c.valid) << c.value;
        // The entry's fields are not looked at after a refusal, so nothing is promised about them.
        if (!c.valid) continue;
        EXPECT_EQ(entry.localPort, c.local) << c.value;
        EXPECT_EQ(entry.targetHost, c.host) << c.value;
        EXPECT_EQ(entry.targetPort, c.target) << c.value;
        EXPECT_EQ(entry.noRightsCheck, c.noCheck) << c.value;
    }
}

TEST(GatewayEntryTest, DnsTargetIsTheNameLastAnsweredForThatClient) {
    // The table lives as long as the process: each run of the test asks for
    // clients it has not named before.
    static int runs = 0;
    // runs is raised here and only read in the next line, so both addresses share the number and
    // differ in their last part alone. That shows whether the table goes by the whole address.
    const std::string client = "10.0." + std::to_string(++runs) + ".77";
    const std::string neighbour = "10.0." + std::to_string(runs) + ".78";
    std::string destination;
    // An ordinary host name is handed back as it is, without a table entry for the client.
    EXPECT_TRUE(CTcpGateway::ChooseDestination("intranet", "10.0.0.5", destination));
    EXPECT_EQ(destination, "intranet");
    // With no name recorded for the client there is nowhere to connect to, which the false tells
    // the caller.
    EXPECT_FALSE(CTcpGateway::ChooseDestination("DNS", client, destination));
    RedirectedNameTable::Set(client, "first.test");
    // A second name replaces the first, and the neighbour's name, set last of all, must not turn
    // up in this client's answer.
    RedirectedNameTable::Set(client, "wiki.test");
    RedirectedNameTable::Set(neighbour, "other.test");
    ASSERT_TRUE(CTcpGateway::ChooseDestination("DNS", client, destination));
    EXPECT_EQ(destination, "wiki.test");
    // Only "DNS" itself is the placeholder.
    ASSERT_TRUE(CTcpGateway::ChooseDestination("dns", client, destination));
    EXPECT_EQ(destination, "dns");
}

TEST(GatewayEntryTest, LogLineKeepsClientTextOnOneLine) {
    const std::string line = GatewayEntry::LogLine("10.0.0.5", "UDP", "host\r\nforged", 53, 40, 30);
    // The host text contains CR LF, which could otherwise start a made-up entry in the log.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find(" UDP \""), std::string::npos);
    // The numbers follow the closing quote in argument order: port 53, then 40 received and 30
    // sent.
    EXPECT_NE(line.find("\" 53 Rx:40 Tx:30"), std::string::npos);
}

// Feeds chunks to the editor: the finished line, the echo and whether it completed.
struct Edited {
    std::string line;
    std::string echo;
    bool complete = false;
};

Edited Edit(TelnetGatewayState& record, std::initializer_list<std::string> chunks, bool masked = false) {
    Edited out;
    // The loop goes on after a finished line, and |= keeps that result when a later chunk
    // completes nothing. The cursor and half-read commands live in record, while line and echo
    // collect over all chunks.
    for (const std::string& chunk : chunks)
        out.complete |= CTelnetGateway::EditLine(record, chunk.data(), chunk.size(), out.line, masked, out.echo);
    return out;
}

TEST(TelnetEditLineTest, EditingKeysTable) {
    // Typing in mid-line overwrites: after "abc" and two steps left the cursor is at 1, so X
    // replaces the b and gives "aXc".
    const std::string left = "\33[D", right = "\33[C";
    struct Case {
        std::string input;
        std::string line;
        // What the terminal is sent to match the line. For "abc", left, backspace, the b goes:
        // "\b" steps back, "\33[K" clears to the end, "c" is drawn again and "\33[1D" puts the
        // cursor back on it. DEL removes the character under the cursor, so its echo has no
        // leading "\b".
        std::string echo;
    } cases[] = {
        {"abc" + left + left + "X\r\n", "aXc", "abc" + left + left + "X\r\n"},
        {"abc\b\r", "ab", "abc\b\33[K\r"},
        {"abc" + left + "\b\r", "ac", "abc" + left + "\b\33[Kc\33[1D\r"},
        {"abc" + left + left + "\x7f\r", "ac", "abc" + left + left + "\33[Kc\33[1D\r"},
        {"\b\x7f" + left + "a" + right + right + "\r", "a", "a\r"}, // keys at the line's ends do nothing
        {"ab" + left + "\r", "ab", "ab" + left + "\r"},            // Enter keeps the whole line
        {"a\33[Zb\r", "ab", "ab\r"},                                // other sequences are swallowed
        {"host\nrest", "host", "host\n"},
    };
    for (const Case& c : cases) {
        // A new record for each row, as the cursor would otherwise carry over from the row before.
        TelnetGatewayState record;
        const Edited edited = Edit(record, {c.input});
        EXPECT_TRUE(edited.complete) << c.line;
        // Text behind the line end stays out: "host\nrest" gives "host", and its echo stops at the
        // LF too.
        EXPECT_EQ(edited.line, c.line);
        EXPECT_EQ(edited.echo, c.echo) << c.line;
    }
}

TEST(TelnetEditLineTest, CommandsAreKeptWholeAcrossChunks) {
    TelnetGatewayState record;
    // Telnet commands start with IAC, 0xFF: here a three-byte WILL, then a subnegotiation running
    // up to IAC SE that reports a window of 80 by 24. The explicit length 9 is needed because the
    // bytes include zeros.
    const std::string will = "\xff\xfb\x18", sub("\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0", 9);
    // The cuts fall after an IAC and inside the subnegotiation, so record has to hold the
    // unfinished command until the next chunk. "c" is a literal of its own, since "\x18c" would be
    // read as one longer hex escape.
    Edited edited = Edit(record, {"ab\xff", "\xfb\x18" "c", std::string("\xff\xfa\x1f\x00\x50", 5),
                                  std::string("\x00\x18\xff\xf0", 4) + "d\xff\xf1\r"});
    EXPECT_TRUE(edited.complete);
    EXPECT_EQ(edited.line, "abcd");
    // Finished commands are gathered in the order they came, the two-byte one last, and leave no
    // trace in line or echo.
    EXPECT_EQ(record.telnetCommands, will + sub + "\xff\xf1");
    EXPECT_EQ(edited.echo, "abcd\r");

    // A lone IAC at the chunk's end is never read past.
    TelnetGatewayState cut;
    edited = Edit(cut, {"x\xff"});
    EXPECT_FALSE(edited.complete);
    EXPECT_EQ(edited.line, "x");
    // An unfinished command isn't listed before its remaining bytes arrive.
    EXPECT_TRUE(cut.telnetCommands.empty());
}

TEST(TelnetEditLineTest, PasswordIsMaskedAndLineEndsFollowingCrAreDropped) {
    TelnetGatewayState record;
    Edited user = Edit(record, {"demo\r"});
    EXPECT_TRUE(user.complete);
    // The next line starts empty, so the cursor is set back to its start before anything is fed to
    // it.
    record.cursor = 0;
    // The LF belongs to the CR of the line before and the NUL to the CR just read. Neither enters
    // the password, yet both are echoed.
    Edited password = Edit(record, {"\n", "sec\b", "cret\r", std::string("\0", 1)}, true);
    EXPECT_TRUE(password.complete);
    EXPECT_EQ(password.line, "secret");
    // Seven stars for six letters: three for "sec", one of them taken back by the backspace, and
    // four for "cret".
    EXPECT_EQ(password.echo, "\n***\b\33[K****\r" + std::string("\0", 1));
    EXPECT_EQ(password.echo.find("secret"), std::string::npos);

    TelnetGatewayState longLine;
    Edited capped = Edit(longLine, {std::string(1000, 'a') + "\r"});
    // Characters past the limit are dropped, which leaves exactly kMaxLine of them.
    EXPECT_EQ(capped.line.size(), CTelnetGateway::kMaxLine);
}

TEST(TelnetEditLineTest, HostLines) {
    struct Case {
        const char* line;
        bool valid;
        const char* host;
        // Port 0 in the result means that the line named none, so a typed ":0", which would look
        // the same, is refused.
        int32_t port;
    } cases[] = {
        {"mailhost:2323", true, "mailhost", 2323}, {"mailhost", true, "mailhost", 0},
        {"mailhost:", false, "", 0},               {"mailhost:0", false, "", 0},
        {"mailhost:70000", false, "", 0},          {"mailhost:23x", false, "", 0},
        {":23", false, "", 0},                     {"two words", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        // Starts at a value no row expects, so the 0 for a line without a port must be written by
        // ParseHostLine itself.
        int32_t port = -1;
        EXPECT_EQ(CTelnetGateway::ParseHostLine(c.line, host, port), c.valid) << c.line;
        if (!c.valid) continue;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

// The port is the fifth number times 256 plus the sixth: 19 * 256 + 137 = 5001. The numbers may
// follow a blank, a bracket or an equals sign and other text may come after them, but all six must
// be there and none may exceed 255.
TEST(FtpGatewayTest, ParseHostPortTable) {
    struct Case {
        const char* text;
        bool valid;
        const char* address;
        uint16_t port;
    } cases[] = {
        {" 192,168,0,5,19,137\r\n", true, "192.168.0.5", 5001},
        {"Entering Passive Mode (10,1,2,3,4,5).", true, "10.1.2.3", 1029},
        {"=10,1,2,3,4,5", true, "10.1.2.3", 1029},
        {" 10,1,2,3,4", false, "", 0},
        {" 10,1,2,300,4,5", false, "", 0},
        {" 10,1,2,3,4,256", false, "", 0},
        {" 10,1,,3,4,5", false, "", 0},
        {" none", false, "", 0},
        {" 99999999999,1,2,3,4,5", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string address;
        uint16_t port = 0;
        EXPECT_EQ(CFtpGateway::ParseHostPort(c.text, address, port), c.valid) << c.text;
        if (!c.valid) continue;
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
    }
}

TEST(FtpGatewayTest, ControlLinesAreFoundInAnyReadAndBounded) {
    FtpControlLines lines;
    std::vector<std::pair<std::string, bool>> pieces;
    // Next hands out pieces until it returns false; what has no line end yet stays inside for the
    // next Append.
    auto drain = [&] {
        std::string piece;
        bool whole = false;
        while (lines.Next(piece, whole)) pieces.emplace_back(piece, whole);
    };
    // The first read ends within "PORT". Its "PO" must be held back until the second read brings
    // the rest.
    const std::string first = "TYPE I\r\nPO", second = "RT 1,2,3,4,5,6\r\n227 x\r\n";
    lines.Append(first.data(), first.size());
    drain();
    lines.Append(second.data(), second.size());
    drain();
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].first, "TYPE I\r\n");
    EXPECT_EQ(pieces[1].first, "PORT 1,2,3,4,5,6\r\n");
    EXPECT_TRUE(pieces[1].second);
    EXPECT_EQ(pieces[2].first, "227 x\r\n");

    // An over-long line goes on in pieces; its tail is no line of its own.
    pieces.clear();
    // The line passes the limit by ten letters and then carries what looks like a PORT command.
    // Both pieces are marked as not whole, which keeps the tail from being taken for a command.
    const std::string longLine = std::string(FtpControlLines::kMaxLine + 10, 'a') + "PORT 1,2,3,4,5,6\r\n";
    lines.Append(longLine.data(), longLine.size());
    drain();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_FALSE(pieces[0].second);
    EXPECT_FALSE(pieces[1].second);
    // Cutting loses nothing: the pieces joined give back the line.
    EXPECT_EQ(pieces[0].first + pieces[1].first, longLine);
    EXPECT_TRUE(lines.Held().empty());
}

TEST(FtpGatewayTest, ALongLineIsCutBeforeACrSoThePieceShowsWhetherItStandsAlone) {
    FtpControlLines lines;
    // The CR is the last byte within kMaxLine. A cut right behind it would part it from the P, and
    // neither piece would show whether an LF follows; with the cut before it, "\rP" stays
    // together.
    const std::string longLine = std::string(FtpControlLines::kMaxLine - 1, 'a') + "\rPORT 1,2,3,4,5,6\r\n";
    lines.Append(longLine.data(), longLine.size());
    std::string piece, sent;
    bool whole = true;
    bool loneCrFound = false;
    while (lines.Next(piece, whole)) {
        EXPECT_FALSE(whole);
        // Each piece is searched by itself, so the CR is found only if the byte behind it is in
        // the same piece.
        loneCrFound = loneCrFound || StrFindLoneCr(piece) != std::string::npos;
        sent += piece;
    }
    EXPECT_EQ(sent, longLine);
    EXPECT_TRUE(loneCrFound);
}

} // namespace
