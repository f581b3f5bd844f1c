// Drives what the PNA proxy reads from players and servers: the option
// records split at every third byte, and the opening message's record list.
#include "proxy/PnaRecords.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    PnaOptions options;
    std::string pending;
    for (size_t offset = 0; offset < input.size() && options.status == pna::kReading; offset += 3) {
        pending += input.substr(offset, 3);
        options.Take(pending);
        if (pending.size() > pna::kMaxPending) __builtin_trap();
    }
    const PnaOpeningMessage message = PnaOpeningMessage::Find(input);
    if (message.walk == PnaOpeningMessage::Walk::Complete) {
        if (message.length > input.size()) __builtin_trap();
        if (message.secondChannel != std::string::npos && message.secondChannel + 2 > message.length) __builtin_trap();
    }
    if (options.status > pna::kSuccess && pna::StatusRecord(options.status).size() < 4) __builtin_trap();
    return 0;
}
