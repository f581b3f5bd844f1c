/*
 * Feeds hand-built SOCKS4, SOCKS4a and SOCKS5 byte strings to the SocksMessage parsers and
 * compares the built replies and UDP headers byte for byte. The stream parsers must tell
 * Incomplete, where more bytes may finish the message, from Invalid, where they can't help. UDP
 * headers get only true or false. No socket is needed, as each message is a plain string.
 */
#include "proxy/SocksMessage.h"

#include <gtest/gtest.h>

namespace {

using Parse = SocksMessage::Parse;

// Appending one char at a time keeps zero bytes, which a C string literal would end at.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

TEST(SocksMessageTest, Socks4RequestIsWholeOnlyWithItsZeroBytes) {
    const std::string connect = Bytes({4, 1, 0, 80, 192, 0, 2, 10}) + "fred" + std::string(1, '\0');
    const std::string named = Bytes({4, 1, 0x1F, 0x90, 0, 0, 0, 1}) + std::string(1, '\0') + "intranet" +
                              std::string(1, '\0');
    struct Case {
        std::string bytes;
        Parse expected;
        std::string destination;
        uint16_t port;
        size_t length;
    } cases[] = {
        {connect, Parse::Complete, "192.0.2.10", 80, 13},
        {connect.substr(0, 12), Parse::Incomplete, "", 0, 0},       // user id without its zero byte
        {connect.substr(0, 8), Parse::Incomplete, "", 0, 0},
        {named, Parse::Complete, "intranet", 8080, named.size()},
        {named.substr(0, named.size() - 1), Parse::Incomplete, "", 0, 0}, // 4a name cut
        {Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0, 0}), Parse::Invalid, "", 0, 0}, // 4a with an empty name
        {Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + std::string(600, 'u'), Parse::Invalid, "", 0, 0},
        {connect + "GET /", Parse::Complete, "192.0.2.10", 80, 13}, // bytes behind it are the caller's
    };
    // The 600-byte user id without a zero byte must be Invalid, not Incomplete, or a client could
    // keep the parser waiting without end. Length 13 is 8 fixed bytes, "fred" and its zero byte.
    for (const Case& c : cases) {
        SocksMessage::Request request;
        EXPECT_EQ(SocksMessage::ParseSocks4(c.bytes, request), c.expected) << c.bytes.size();
        if (c.expected != Parse::Complete) continue;
        EXPECT_EQ(request.destination, c.destination);
        EXPECT_EQ(request.port, c.port);
        EXPECT_EQ(request.length, c.length);
        EXPECT_EQ(request.command, 1);
    }
}

TEST(SocksMessageTest, Socks5MessagesWaitForEveryAnnouncedByte) {
    std::vector<uint8_t> methods;
    size_t length = 0;
    EXPECT_EQ(SocksMessage::ParseGreeting(Bytes({5}), methods, length), Parse::Incomplete);
    // The count byte announces two methods but only one is there.
    EXPECT_EQ(SocksMessage::ParseGreeting(Bytes({5, 2, 0}), methods, length), Parse::Incomplete);
    ASSERT_EQ(SocksMessage::ParseGreeting(Bytes({5, 2, 0, 2}), methods, length), Parse::Complete);
    EXPECT_EQ(methods, (std::vector<uint8_t>{0, 2}));
    EXPECT_EQ(length, 4u);

    SocksMessage::Login login;
    const std::string message = Bytes({1, 4}) + "demo" + Bytes({3}) + "pwd";
    // Each proper prefix is tried, the empty one included, so a cut inside either length or text
    // must ask for more.
    for (size_t cut = 0; cut < message.size(); ++cut)
        EXPECT_EQ(SocksMessage::ParseLogin(message.substr(0, cut), login), Parse::Incomplete) << cut;
    ASSERT_EQ(SocksMessage::ParseLogin(message, login), Parse::Complete);
    EXPECT_EQ(login.user, "demo");
    EXPECT_EQ(login.password, "pwd");
    EXPECT_EQ(SocksMessage::ParseLogin(Bytes({2, 0, 0}), login), Parse::Invalid);

    SocksMessage::Request request;
    // Type 3 with the eight-character name "intranet": the port follows the name.
    const std::string named = Bytes({5, 1, 0, 3, 8}) + "intranet" + Bytes({0x1F, 0x90});
    // The whole request is 5 + 8 + 2 = 15 bytes, so 14 cuts the port in half.
    EXPECT_EQ(SocksMessage::ParseSocks5(named.substr(0, 14), request), Parse::Incomplete);
    ASSERT_EQ(SocksMessage::ParseSocks5(named, request), Parse::Complete);
    EXPECT_EQ(request.destination, "intranet");
    EXPECT_EQ(request.port, 8080);
    EXPECT_EQ(request.length, 15u);
    ASSERT_EQ(SocksMessage::ParseSocks5(Bytes({5, 3, 4, 1, 10, 0, 0, 1, 0, 53}), request), Parse::Complete);
    EXPECT_EQ(request.flags, 4);
    EXPECT_EQ(request.destination, "10.0.0.1");
    EXPECT_EQ(request.port, 53);
    // IPv6 comes back complete with its type, for the caller's code 8.
    ASSERT_EQ(SocksMessage::ParseSocks5(Bytes({5, 1, 0, 4, 0}), request), Parse::Complete);
    EXPECT_EQ(request.addressType, 4);
    // A name of length zero is refused although the port bytes are there.
    EXPECT_EQ(SocksMessage::ParseSocks5(Bytes({5, 1, 0, 3, 0, 0, 80}), request), Parse::Invalid);
}

TEST(SocksMessageTest, RepliesAndDatagramHeadersHaveTheirFixedLayout) {
    // In SOCKS4 the port stands before the address; in the SOCKS5 reply below it comes last, with
    // 1080 sent as 4 * 256 + 56.
    EXPECT_EQ(SocksMessage::Socks4Reply(90, "192.0.2.10", 0x1F90), Bytes({0, 90, 0x1F, 0x90, 192, 0, 2, 10}));
    EXPECT_EQ(SocksMessage::Socks5Reply(0, 4, "10.1.2.3", 1080), Bytes({5, 0, 4, 1, 10, 1, 2, 3, 4, 56}));
    EXPECT_EQ(SocksMessage::UdpHeader("192.0.2.10", 53), Bytes({0, 0, 0, 1, 192, 0, 2, 10, 0, 53}));

    std::string host;
    uint16_t port = 0;
    size_t start = 0;
    ASSERT_TRUE(SocksMessage::ParseUdpHeader(Bytes({0, 0, 0, 1, 192, 0, 2, 10, 0, 53}) + "data", host, port, start));
    EXPECT_EQ(host, "192.0.2.10");
    EXPECT_EQ(port, 53);
    EXPECT_EQ(start, 10u);
    // The payload starts at 9: four fixed bytes, the length byte, two for the name and two for the
    // port.
    ASSERT_TRUE(SocksMessage::ParseUdpHeader(Bytes({0, 0, 0, 3, 2}) + "ab" + Bytes({0, 7}), host, port, start));
    EXPECT_EQ(host, "ab");
    EXPECT_EQ(start, 9u);
    EXPECT_FALSE(SocksMessage::ParseUdpHeader(Bytes({0, 0, 0, 3, 5}) + "ab", host, port, start));
    // The 18 bytes are enough for an IPv6 address and port, so it is the address type that is
    // refused, not the length.
    EXPECT_FALSE(SocksMessage::ParseUdpHeader(Bytes({0, 0, 0, 4}) + std::string(18, '\0'), host, port, start));
    EXPECT_FALSE(SocksMessage::ParseUdpHeader(Bytes({0, 0, 0, 1, 1}), host, port, start));
    // The third byte is the fragment number; anything but zero marks a piece of a split datagram,
    // refused here though the rest is well formed.
    EXPECT_FALSE(SocksMessage::ParseUdpHeader(Bytes({0, 0, 1, 1, 192, 0, 2, 10, 0, 53}) + "data", host, port, start));
}

} // namespace
