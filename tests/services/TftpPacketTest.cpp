/*
 * Checks how TFTP packets are read and built, on byte strings alone. A request is first parsed
 * into opcode, name, mode and raw options, and the options are then read from it in a second step
 * that falls back to defaults instead of failing. The replies are compared byte for byte. Packets
 * contain zero bytes, so the literals carry the s suffix, which keeps everything after the first
 * zero.
 */
#include "services/TftpPacket.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace {

// The opcode goes out high byte first, as the network order wants.
std::string Request(uint16_t opcode, const std::string& body) {
    std::string packet;
    packet.push_back(static_cast<char>(opcode >> 8));
    packet.push_back(static_cast<char>(opcode & 0xFF));
    return packet + body;
}

bool Parse(const std::string& packet, tftp::Request& request) {
    return tftp::ParseRequest(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), request);
}

TEST(TftpPacket, RequestsNeedOpcodeNameAndModeEndedByZero) {
    tftp::Request request;
    ASSERT_TRUE(Parse(Request(1, "a.txt\0octet\0"s), request));
    EXPECT_EQ(request.opcode, 1);
    EXPECT_EQ(request.fileName, "a.txt");
    EXPECT_EQ(request.mode, "octet");
    EXPECT_TRUE(request.options.empty());

    // Among these are an opcode that is no request (3 and 0), a name without its closing zero and
    // a mode without one.
    const std::string malformed[] = {
        "", "\x00", Request(3, "a\0octet\0"s), Request(1, "a.txt"),
        Request(1, "a.txt\0octet"s), Request(0, "a\0b\0"s),
    };
    for (const std::string& packet : malformed) EXPECT_FALSE(Parse(packet, request)) << packet.size();
}

// An option that is unknown, out of range or not a plain number is ignored and leaves the defaults
// of 512 and 0. The block size is taken at 65464 but not at 7 or 65465, the timeout at 255 but not
// at 0 or 300. The literals are cut after \0 because a digit following it would be read as part of
// the escape.
TEST(TftpPacket, OptionsAreReadInRangeAndCaseBlind) {
    struct Case {
        std::string options;
        size_t blockSize;
        uint32_t timeout;
        bool blockTaken, timeoutTaken, sizeAsked;
    } cases[] = {
        {"blksize\0" "1024\0"s, 1024, 0, true, false, false},
        {"BLKSIZE\0" "1428\0timeout\0" "2\0tsize\0" "0\0"s, 1428, 2, true, true, true},
        {"blksize\0" "7\0"s, 512, 0, false, false, false},
        {"blksize\0" "65464\0"s, 65464, 0, true, false, false},
        {"blksize\0" "65465\0"s, 512, 0, false, false, false},
        {"blksize\0" "-512\0"s, 512, 0, false, false, false},
        {"blksize\0" "1k\0"s, 512, 0, false, false, false},
        {"blksize2\0" "1024\0"s, 512, 0, false, false, false},
        {"timeout\0" "300\0"s, 512, 0, false, false, false},
        {"timeout\0" "0\0"s, 512, 0, false, false, false},
        {"timeout\0" "255\0"s, 512, 255, false, true, false},
        {"windowsize\0" "4\0"s, 512, 0, false, false, false},
        {"blksize\0" "1024"s, 512, 0, false, false, false}, // value not ended
    };
    for (const Case& c : cases) {
        tftp::Request request;
        // Even an option value without its closing zero must not spoil the request; only that
        // option is lost.
        ASSERT_TRUE(Parse(Request(1, "f\0octet\0"s + c.options), request));
        tftp::Options options = tftp::ReadOptions(request);
        EXPECT_EQ(options.blockSize, c.blockSize) << c.options;
        EXPECT_EQ(options.timeoutSeconds, c.timeout) << c.options;
        EXPECT_EQ(options.blockSizeTaken, c.blockTaken) << c.options;
        EXPECT_EQ(options.timeoutTaken, c.timeoutTaken) << c.options;
        EXPECT_EQ(options.transferSizeAsked, c.sizeAsked) << c.options;
    }
}

// The timeout was not taken and so is not named, and tsize carries the size passed in. The literal
// is cut after \x06 because the b of blksize is a hex digit.
TEST(TftpPacket, OptionAckNamesOnlyTheOptionsTaken) {
    tftp::Options options;
    options.blockSize = 1428;
    options.blockSizeTaken = true;
    options.transferSizeAsked = true;
    EXPECT_EQ(tftp::BuildOptionAck(options, 10485760), "\0\x06" "blksize\0" "1428\0tsize\0" "10485760\0"s);
    EXPECT_EQ(tftp::BuildError(5, "Unknown transfer ID."), "\0\x05\0\x05Unknown transfer ID.\0"s);
    EXPECT_EQ(tftp::BuildAck(65535), "\0\x04\xff\xff"s);
}

} // namespace
