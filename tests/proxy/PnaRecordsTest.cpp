/*
 * Checks the records of the PNA proxy protocol byte by byte: the answers that are written, the
 * options a client sends first, and the opening message behind them. Two small builders make the
 * input, since options and message records are laid out differently. Options are taken off a
 * buffer that may fill in pieces; the opening message is only measured, not taken apart.
 */
#include "proxy/PnaRecords.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds two length bytes, high byte first, a type byte and the value. The length counts the type
// too: a value of one byte gives 00 02, then type and value.
std::string Option(uint8_t type, const std::string& value) {
    const size_t length = value.size() + 1;
    return std::string{static_cast<char>(length >> 8), static_cast<char>(length & 0xFF), static_cast<char>(type)} +
           value;
}

const std::string kVersion1 = Option(1, std::string("\x01", 1));
// The size is given because a plain literal would end at its first zero byte. Here it is 10
// characters and the closing zero, which `host` must not contain later.
const std::string kHost = Option(2, std::string("192.0.2.10\0", 11));
// 0x1b58 is 7000.
const std::string kPort = Option(3, std::string("\x1b\x58", 2));
const std::string kOffset = Option(4, std::string("\x00\x03", 2));
const std::string kEnd = Option(0, "");
const std::string kMessageStart("PNA\x00\x0a", 5);

TEST(PnaRecords, AnswersHaveTheirExactBytes) {
    EXPECT_EQ(pna::VersionRecord(), std::string("\x00\x02\x01\x01", 4));
    EXPECT_EQ(pna::StatusRecord(0), std::string("\x00\x09\x06\x00Success", 11));
    const std::string version = pna::StatusRecord(3);
    // 0x49 is 73: the type, the status and 71 bytes of text.
    EXPECT_EQ(version.substr(0, 4), std::string("\x00\x49\x06\x03", 4));
    EXPECT_EQ(version.substr(4), "Bad Version, the RealAudio Proxy Protocol version number does not match");
}

TEST(PnaRecords, OptionsAreTakenWhicheverWayTheyAreSplit) {
    const std::string all = kVersion1 + kHost + kPort + kOffset + kEnd + "OPENING";
    // The options take 31 bytes, so splits from 31 on find the end record in the first Take; the
    // second must then leave the buffer alone.
    for (size_t split = 0; split <= all.size(); ++split) {
        PnaOptions options;
        std::string pending = all.substr(0, split);
        options.Take(pending);
        pending += all.substr(split);
        options.Take(pending);
        ASSERT_EQ(options.status, pna::kSuccess) << split;
        EXPECT_EQ(options.host, "192.0.2.10");
        EXPECT_EQ(options.port, 7000);
        EXPECT_EQ(options.portOffset, 3);
        EXPECT_FALSE(options.tcpOnly);
        // What follows the end record stays for the opening message.
        EXPECT_EQ(pending, "OPENING") << split;
    }
}

TEST(PnaRecords, BadOptionsSetTheirStatus) {
    struct Case {
        const char* name;
        std::string bytes;
        int32_t status;
    };
    const Case cases[] = {
        {"version 2", Option(1, std::string("\x02", 1)) + kHost + kEnd, pna::kBadVersion},
        {"type 9", kVersion1 + Option(9, "x") + kEnd, pna::kBadOpcode},
        {"empty record", kVersion1 + std::string("\x00\x00", 2) + kEnd, pna::kBadOpcode},
        {"port without its bytes", kVersion1 + Option(3, "\x01") + kEnd, pna::kBadInfo},
        {"tcp only", kVersion1 + Option(5, "\x01") + kEnd, pna::kSuccess},
        {"incomplete", kVersion1 + kHost, pna::kReading},
    };
    for (const Case& c : cases) {
        PnaOptions options;
        std::string pending = c.bytes;
        options.Take(pending);
        EXPECT_EQ(options.status, c.status) << c.name;
    }
    PnaOptions tcp;
    std::string pending = kVersion1 + Option(5, "\x01") + kEnd;
    tcp.Take(pending);
    EXPECT_TRUE(tcp.tcpOnly);
}

// Unlike in Option, the type has two bytes and the length counts the value alone.
std::string ListRecord(uint16_t type, const std::string& value) {
    return std::string{static_cast<char>(type >> 8), static_cast<char>(type & 0xFF),
                       static_cast<char>(value.size() >> 8), static_cast<char>(value.size() & 0xFF)} +
           value;
}

TEST(PnaRecords, OpeningMessageIsCompleteWithItsEndRecord) {
    const std::string message = kMessageStart + ListRecord(1, "abc") + ListRecord(7, "\x1f\x40") +
                                ListRecord(7, std::string("\x00\x01", 2)) + ListRecord(0, "");
    for (size_t size = 0; size < message.size(); ++size)
        EXPECT_EQ(PnaOpeningMessage::Find(message.substr(0, size)).walk, PnaOpeningMessage::Walk::Incomplete) << size;
    const auto found = PnaOpeningMessage::Find(message + "behind");
    EXPECT_EQ(found.walk, PnaOpeningMessage::Walk::Complete);
    EXPECT_EQ(found.length, message.size());
    // The place of the first type 7 record's value: 5 bytes of start, 7 for the first record, 4
    // for the header. The second type 7 record does not move it.
    EXPECT_EQ(found.secondChannel, 5u + 7 + 4);

    const auto none = PnaOpeningMessage::Find(kMessageStart + ListRecord(0, ""));
    EXPECT_EQ(none.secondChannel, std::string::npos);
    // A record that claims more than may ever be held is refused at once.
    const std::string huge = kMessageStart + ListRecord(3, "").substr(0, 2) + std::string("\xff\xff", 2);
    EXPECT_EQ(PnaOpeningMessage::Find(huge).walk, PnaOpeningMessage::Walk::TooLong);
}

} // namespace
