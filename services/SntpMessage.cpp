/*
 * Reads and writes SNTP messages in buffers the caller owns, and judges how far a clock is off.
 * For a query, BuildRequest writes a stamp that IsAnswerTo later looks for in the reply;
 * ClockOffset turns four times in milliseconds into whole seconds, and ActionFor decides from
 * those. For serving, MakeAnswer rewrites the request in its own buffer. No state is kept between
 * calls, so the caller must hold on to the stamp it sent.
 */
#include "services/SntpMessage.h"
#include "platform/Clocks.h"

#include <cstring>

namespace sntp {

uint64_t GetStamp(const uint8_t* field) {
    uint64_t stamp = 0;
    for (int i = 0; i < 8; ++i) stamp = (stamp << 8) | field[i];
    return stamp;
}

void PutStamp(uint8_t* field, uint64_t stamp) {
    for (int i = 7; i >= 0; --i) {
        field[i] = static_cast<uint8_t>(stamp & 0xFF);
        stamp >>= 8;
    }
}

// The time served is the platform's wall clock: the system's own unless a
// test installs another.
int64_t NowMilliseconds() {
    return platform::WallMilliseconds();
}

uint64_t StampOf(int64_t unixMilliseconds) {
    int64_t seconds = unixMilliseconds / 1000;
    int64_t milliseconds = unixMilliseconds % 1000;
    // Division truncates toward zero, so -1 ms splits into 0 s and -1 ms; this makes it -1 s and
    // 999 ms, as the unsigned fraction below needs.
    if (milliseconds < 0) {
        milliseconds += 1000;
        --seconds;
    }
    uint64_t ntpSeconds = static_cast<uint64_t>(seconds + kUnixToNtpSeconds) & 0xFFFFFFFFu;
    uint64_t fraction = (static_cast<uint64_t>(milliseconds) << 32) / 1000;
    return (ntpSeconds << 32) | fraction;
}

int64_t UnixSecondsOf(uint64_t stamp) {
    int64_t seconds = static_cast<int64_t>(stamp >> 32);
    // Era 1 starts in February 2036: a stamp without its top bit lies there.
    if ((seconds & 0x80000000) == 0) seconds += int64_t{1} << 32;
    return seconds - kUnixToNtpSeconds;
}

int64_t UnixMillisecondsOf(uint64_t stamp) {
    return UnixSecondsOf(stamp) * 1000 + static_cast<int64_t>(((stamp & 0xFFFFFFFFu) * 1000) >> 32);
}

void BuildRequest(uint8_t* message, uint64_t transmitStamp) {
    std::memset(message, 0, kMessageSize);
    message[0] = (3 << 3) | kModeClient;
    PutStamp(message + kTransmitStamp, transmitStamp);
}

bool IsAnswerTo(const uint8_t* message, size_t length, uint64_t sentStamp) {
    // The length is tested first because ModeOf and the reads below rely on a full message.
    if (length < kMessageSize || ModeOf(message) != kModeServer) return false;
    if (message[1] < 1 || message[1] > 15) return false;
    return GetStamp(message + kOriginateStamp) == sentStamp;
}

void MakeAnswer(uint8_t* message, int64_t nowMilliseconds, uint32_t lastTimeSet) {
    uint64_t now = StampOf(nowMilliseconds);
    // Keeps the version bits and clears the leap bits: 0x1B, a version 3 request, becomes 0x1C.
    message[0] = static_cast<uint8_t>((message[0] & 0x38) | kModeServer);
    message[1] = 2;
    std::memset(message + 2, 0, 10); // poll, precision, root delay and dispersion
    std::memcpy(message + 12, "LOCL", 4);
    // Must be read before the transmit field is overwritten below.
    uint64_t transmitted = GetStamp(message + kTransmitStamp);
    if (transmitted != 0) PutStamp(message + kOriginateStamp, transmitted);
    int64_t reference = lastTimeSet != 0 ? int64_t{lastTimeSet} : nowMilliseconds / 1000 - 4400;
    PutStamp(message + kReferenceStamp, StampOf(reference * 1000));
    PutStamp(message + kReceiveStamp, now);
    PutStamp(message + kTransmitStamp, now);
}

int64_t ClockOffset(int64_t t1, int64_t t2, int64_t t3, int64_t t4) {
    int64_t twice = (t2 - t1) + (t3 - t4); // twice the offset, in milliseconds
    // Adding half the divisor rounds to nearest: 1200 ms gives (2400 + 1000) / 2000 = 1, 1500 ms
    // gives 2. Negative values are mirrored, so -1500 ms gives -2.
    return twice >= 0 ? (twice + 1000) / 2000 : -((-twice + 1000) / 2000);
}

ClockAction ActionFor(int64_t offset) {
    int64_t size = offset < 0 ? -offset : offset;
    if (size >= 3600) return ClockAction::Refuse;
    return size > 1 ? ClockAction::Set : ClockAction::Keep;
}

} // namespace sntp
