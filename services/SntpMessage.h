#pragma once
// The SNTP message (RFC 4330) as the clock query and the SNTP server use it:
// 48 bytes, big-endian fields, 64-bit time stamps of seconds since 1900 and a
// binary fraction. Time stamps are read in the era that makes them fall
// between 1968 and 2104, so the wrap of 2036 needs no special care.
#include <cstddef>
#include <cstdint>

namespace sntp {

constexpr size_t kMessageSize = 48;
constexpr size_t kMaxMessage = 1024;
constexpr uint16_t kPort = 123;
constexpr int64_t kUnixToNtpSeconds = 2208988800;

constexpr size_t kReferenceStamp = 16;
constexpr size_t kOriginateStamp = 24;
constexpr size_t kReceiveStamp = 32;
constexpr size_t kTransmitStamp = 40;

constexpr uint8_t kModeClient = 3;
constexpr uint8_t kModeServer = 4;

inline uint8_t ModeOf(const uint8_t* message) { return message[0] & 7; }
inline uint8_t LeapOf(const uint8_t* message) { return message[0] >> 6; }

uint64_t GetStamp(const uint8_t* field);
void PutStamp(uint8_t* field, uint64_t stamp);

// Milliseconds since 1970 on the system clock.
int64_t NowMilliseconds();
// The stamp of a moment: its seconds, and its milliseconds as a fraction.
uint64_t StampOf(int64_t unixMilliseconds);
// The whole seconds since 1970 of a stamp.
int64_t UnixSecondsOf(uint64_t stamp);
// The milliseconds since 1970 of a stamp, its fraction included.
int64_t UnixMillisecondsOf(uint64_t stamp);

// A client request: version 3, mode 3, the transmit stamp given.
void BuildRequest(uint8_t* message, uint64_t transmitStamp);
// True for a server answer (mode 4, stratum 1 to 15) of at least 48 bytes
// whose originate stamp is the transmit stamp of our request.
bool IsAnswerTo(const uint8_t* message, size_t length, uint64_t sentStamp);
// Turns a client request into the answer in place: stratum 2, "LOCL", the
// request's transmit stamp as originate, receive and transmit stamps now,
// and the reference time given (0: 4400 s before now).
void MakeAnswer(uint8_t* message, int64_t nowMilliseconds, uint32_t lastTimeSet);

// The clock offset from the client's send (t1), the server's receive (t2)
// and transmit (t3) and the client's receipt (t4), all in milliseconds, as
// whole seconds rounded to the nearest (halves away from zero). Whole-second
// stamps would each lose up to a second and could turn 1.2 s into 2 s.
int64_t ClockOffset(int64_t t1, int64_t t2, int64_t t3, int64_t t4);

enum class ClockAction { Keep, Set, Refuse };
// Offsets of an hour or more are refused; more than a second sets the clock.
ClockAction ActionFor(int64_t offset);

} // namespace sntp
