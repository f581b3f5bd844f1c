#pragma once
// The remote control's numbers, shared by the daemon that answers on UDP 4295
// and the tray program that asks: a 3-byte request (sequence number, command)
// and a reply of the sequence bytes, status, payload length, payload and a
// value byte.
#include <cstddef>
#include <cstdint>

namespace remote {

constexpr uint16_t kPort = 4295;

enum Command : uint8_t {
    kOwnAddress = 1,
    kDialUpState = 2,
    kLiveConnections = 3,
    kMailNow = 4,
    kHangUp = 5,
    kToggleDialLock = 6,
    kDialLock = 7,
    kAdminPort = 8,
    kPrivilegeQuery = 98,
    kStop = 99,
};

// The commands the daemon takes from another machine only with the right to
// control the server remotely, while the user rights are on; from the
// machine's own addresses it takes them always.
constexpr bool NeedsPrivilege(uint8_t command) {
    return command == kHangUp || command == kToggleDialLock || command == kStop;
}

// Sequence (2 bytes), status and payload length before the payload.
constexpr size_t kReplyHead = 4;

} // namespace remote
