/*
 * Checks the arithmetic and the message layout of the time service, all on plain numbers and byte
 * buffers without a socket or a clock. The client's side runs from recognising the answer to its
 * own request, through the offset computed from four times, to the decision about the clock. The
 * server's side turns a request into its answer in the same buffer. Both rely on the conversion
 * between Unix time and 64-bit stamps, with seconds in the upper half and the fraction in the
 * lower.
 */
#include "services/SntpMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The limits are the same in both directions: up to 1 s the clock is kept, from 2 to 3599 s it is
// set, and from 3600 s on the offset is refused. The last row does not fit in 32 bits, so cutting
// it down would turn it into 0 and Keep.
TEST(SntpMessage, OffsetDecidesWhatHappensToTheClock) {
    struct Case {
        int64_t offset;
        sntp::ClockAction action;
    } cases[] = {
        {0, sntp::ClockAction::Keep},    {1, sntp::ClockAction::Keep},     {-1, sntp::ClockAction::Keep},
        {2, sntp::ClockAction::Set},     {-2, sntp::ClockAction::Set},     {30, sntp::ClockAction::Set},
        {3599, sntp::ClockAction::Set},  {-3599, sntp::ClockAction::Set},  {3600, sntp::ClockAction::Refuse},
        {-3600, sntp::ClockAction::Refuse}, {int64_t{1} << 40, sntp::ClockAction::Refuse},
    };
    for (const Case& c : cases) EXPECT_EQ(sntp::ActionFor(c.offset), c.action) << c.offset;
}

// Times are in milliseconds, the offset in seconds: the mean of t2 - t1 and t3 - t4. In the second
// row the legs are 30051 and 30049, so the mean of 30050 gives 30. Halves round away from zero:
// 1500 gives 2 and -500 gives -1.
TEST(SntpMessage, OffsetIsTheMeanOfBothLegsToTheNearestSecond) {
    struct Case {
        int64_t t1, t2, t3, t4, offset;
    } cases[] = {
        {100'000, 130'000, 130'000, 100'000, 30},
        {100'950, 131'001, 131'002, 100'953, 30}, // a second boundary between send and answer
        {100'999, 102'199, 102'199, 101'000, 1},  // 1.2 s stays 1, not 2
        {100'000, 101'499, 101'499, 100'000, 1},
        {100'000, 101'500, 101'500, 100'000, 2},
        {100'000, 99'500, 99'500, 100'000, -1},
        {100'000, 100'400, 100'400, 100'000, 0},
        {4'000'000, 400'000, 400'000, 4'000'000, -3600},
        {4'000'400, 400'000, 400'000, 4'000'500, -3600}, // -3600.45
    };
    for (const Case& c : cases) EXPECT_EQ(sntp::ClockOffset(c.t1, c.t2, c.t3, c.t4), c.offset) << c.t1;
}

// The moments lie on both sides of the wrap. Unix second 0 is stamped 2208988800 and 4000000000 is
// stamped 1914022096, so reading a stamp back has to tell the eras apart.
TEST(SntpMessage, StampsRoundTripAcrossTheEraOf2036) {
    const int64_t moments[] = {0, 1780000000, 2085978495, 2085978496, 2085978497, 4000000000};
    for (int64_t seconds : moments) {
        uint64_t stamp = sntp::StampOf(seconds * 1000 + 250);
        EXPECT_EQ(sntp::UnixSecondsOf(stamp), seconds) << seconds;
        EXPECT_EQ(sntp::UnixMillisecondsOf(stamp), seconds * 1000 + 250) << seconds;
        // 250 ms is a quarter of a second, exactly 2^30 in the fraction.
        EXPECT_EQ(stamp & 0xFFFFFFFF, (uint64_t{250} << 32) / 1000);
    }
    // 7 February 2036 06:28:16 UTC is NTP second 2^32, which wraps to 0.
    EXPECT_EQ(sntp::StampOf(int64_t{2085978496} * 1000) >> 32, 0u);
}

// Builds a version 4 message, zero except for the fields an answer is judged by. The first byte
// holds the mode in its low three bits and the version above them.
std::vector<uint8_t> Answer(uint8_t mode, uint8_t stratum, uint64_t originate, size_t size = 48) {
    std::vector<uint8_t> message(size, 0);
    message[0] = static_cast<uint8_t>((4 << 3) | mode);
    message[1] = stratum;
    sntp::PutStamp(message.data() + sntp::kOriginateStamp, originate);
    return message;
}

// The first two rows show the accepted range, strata 1 and 15, and that a message longer than 48
// bytes is fine. Each later row breaks one condition.
TEST(SntpMessage, OnlyAServerAnswerToOurOwnStampCounts) {
    const uint64_t sent = 0xE1234567'89ABCDEFull;
    EXPECT_TRUE(sntp::IsAnswerTo(Answer(4, 1, sent).data(), 48, sent));
    EXPECT_TRUE(sntp::IsAnswerTo(Answer(4, 15, sent, 68).data(), 68, sent));
    EXPECT_FALSE(sntp::IsAnswerTo(Answer(4, 2, sent).data(), 47, sent));
    EXPECT_FALSE(sntp::IsAnswerTo(Answer(3, 2, sent).data(), 48, sent));
    EXPECT_FALSE(sntp::IsAnswerTo(Answer(5, 2, sent).data(), 48, sent));
    EXPECT_FALSE(sntp::IsAnswerTo(Answer(4, 0, sent).data(), 48, sent));  // kiss-o'-death
    EXPECT_FALSE(sntp::IsAnswerTo(Answer(4, 16, sent).data(), 48, sent)); // unsynchronised
    EXPECT_FALSE(sntp::IsAnswerTo(Answer(4, 2, sent ^ 1).data(), 48, sent));
    // Bit 40 lies in the seconds half and bit 0 of the row before in the fraction, so both halves
    // have to match.
    EXPECT_FALSE(sntp::IsAnswerTo(Answer(4, 2, sent ^ (uint64_t{1} << 40)).data(), 48, sent));
}

TEST(SntpMessage, AnswerKeepsVersionAndTailAndMovesTheTransmitStamp) {
    // The filler makes every byte the answer leaves alone, or forgets to set, visible.
    std::vector<uint8_t> message(68, 0xAB);
    message[0] = (4 << 3) | 3; // version 4, client
    sntp::PutStamp(message.data() + sntp::kTransmitStamp, 0x11223344'55667788ull);
    const int64_t now = int64_t{1780000000} * 1000 + 500;
    sntp::MakeAnswer(message.data(), now, 0);

    EXPECT_EQ(message[0], (4 << 3) | 4);
    EXPECT_EQ(message[1], 2);
    for (int i = 2; i < 12; ++i) EXPECT_EQ(message[i], 0) << i;
    EXPECT_EQ(std::memcmp(message.data() + 12, "LOCL", 4), 0);
    // The client's transmit stamp has to be moved here before the server's own overwrites it,
    // since the client knows its answer by it.
    EXPECT_EQ(sntp::GetStamp(message.data() + sntp::kOriginateStamp), 0x11223344'55667788ull);
    EXPECT_EQ(sntp::GetStamp(message.data() + sntp::kReceiveStamp), sntp::StampOf(now));
    EXPECT_EQ(sntp::GetStamp(message.data() + sntp::kTransmitStamp), sntp::StampOf(now));
    // Before any synchronisation the reference lies 4400 s back, on a whole second.
    EXPECT_EQ(sntp::GetStamp(message.data() + sntp::kReferenceStamp), sntp::StampOf((1780000000 - 4400) * 1000ll));
    for (size_t i = 48; i < 68; ++i) EXPECT_EQ(message[i], 0xAB) << i;

    // With a time of last synchronisation given, the reference is that second and not one counted
    // back from now.
    sntp::MakeAnswer(message.data(), now, 1770000000u);
    EXPECT_EQ(sntp::UnixSecondsOf(sntp::GetStamp(message.data() + sntp::kReferenceStamp)), 1770000000);
}

// The transmit field is zero here, so there is nothing to move and the 42 must survive.
TEST(SntpMessage, AnswerToARequestWithoutTransmitStampKeepsItsOriginate) {
    std::vector<uint8_t> message(48, 0);
    message[0] = (3 << 3) | 3;
    sntp::PutStamp(message.data() + sntp::kOriginateStamp, 42);
    sntp::MakeAnswer(message.data(), 1000, 0);
    EXPECT_EQ(sntp::GetStamp(message.data() + sntp::kOriginateStamp), 42u);
}

} // namespace
