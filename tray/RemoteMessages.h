#pragma once
// The remote control's datagrams as the tray program speaks them: a 3-byte
// request (sequence number in network order, command) and the daemon's reply
// (the request's sequence bytes, status, payload length n, payload, value byte).
#include "foundation/RemoteProtocol.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace remote {

// The fixed sequence numbers of the menu's queries and commands.
constexpr uint16_t kPrivilegeSequence = 0x0909;
constexpr uint16_t kCommandSequence = 0x0808;

using Request = std::array<uint8_t, 3>;
Request MakeRequest(uint16_t sequence, uint8_t command);

struct Reply {
    uint16_t sequence = 0;
    uint8_t status = 0;
    // The payload as far as it was received: never more than the datagram holds.
    std::string payload;
    // Byte 4, the answer of the one-byte queries; nothing in a 4-byte datagram.
    std::optional<uint8_t> value;
};

// Nothing for a datagram too short to carry sequence, status and length.
std::optional<Reply> ParseReply(const uint8_t* data, int32_t size);

// True for a dotted IPv4 address of four decimal numbers ("10.0.0.1").
bool IsDottedAddress(const std::string& text);

} // namespace remote
