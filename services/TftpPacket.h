#pragma once
// TFTP packets (RFC 1350) and their options (RFC 2347 to 2349): reading a
// request, building the packets the server sends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tftp {

enum Opcode : uint16_t { kReadRequest = 1, kWriteRequest = 2, kData = 3, kAck = 4, kError = 5, kOptionAck = 6 };

enum ErrorCode : uint16_t {
    kNotDefined = 0, // the message tells
    kFileNotFound = 1,
    kDiskFull = 3,
    kIllegalOperation = 4,
    kUnknownTransferId = 5,
    kFileExists = 6,
};

constexpr size_t kMaxPacket = 65535;
constexpr size_t kDefaultBlockSize = 512;
constexpr size_t kMinBlockSize = 8;
constexpr size_t kMaxBlockSize = 65464;

struct Request {
    uint16_t opcode = 0;
    std::string fileName;
    std::string mode;
    // Names and values as received, in order.
    std::vector<std::pair<std::string, std::string>> options;
};

uint16_t Get16(const uint8_t* field);
// True for a well-formed RRQ or WRQ: opcode 1 or 2, then a file name and a
// mode each ended by a zero byte inside the datagram; a last option that
// isn't ended is dropped.
bool ParseRequest(const uint8_t* data, size_t length, Request& request);

// The options the server takes, from a request's list: blksize 8 to 65464,
// timeout 1 to 255 seconds and tsize, names compared without regard to case;
// values that aren't plain numbers in range are left out.
struct Options {
    size_t blockSize = kDefaultBlockSize;
    uint32_t timeoutSeconds = 0; // 0: the service's default
    bool blockSizeTaken = false;
    bool timeoutTaken = false;
    bool transferSizeAsked = false;
    uint64_t transferSize = 0;
};
Options ReadOptions(const Request& request);

std::string BuildData(uint16_t block, const uint8_t* data, size_t length);
std::string BuildAck(uint16_t block);
std::string BuildError(uint16_t code, const char* message);
// The option acknowledgement for the options taken; `transferSize` is the
// value tsize answers with.
std::string BuildOptionAck(const Options& options, uint64_t transferSize);

} // namespace tftp
