/*
 * Packs requests and unpacks replies byte by byte, high sequence byte first, so the host's byte
 * order doesn't matter.
 */
#include "tray/RemoteMessages.h"

#include "platform/HostNames.h"

#include <arpa/inet.h>

#include <algorithm>

namespace remote {

namespace {
constexpr int32_t kHeadSize = 4;
} // namespace

Request MakeRequest(uint16_t sequence, uint8_t command) {
    return {static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence & 0xFF), command};
}

std::optional<Reply> ParseReply(const uint8_t* data, int32_t size) {
    if (data == nullptr || size < kHeadSize) return std::nullopt;
    Reply reply;
    reply.sequence = static_cast<uint16_t>(data[0] << 8 | data[1]);
    reply.status = data[2];
    // The length byte is capped by what arrived: 10 in a 7-byte datagram gives a 3-byte payload.
    const int32_t length = std::min<int32_t>(data[3], size - kHeadSize);
    reply.payload.assign(reinterpret_cast<const char*>(data + kHeadSize), static_cast<size_t>(length));
    // Read whatever the length byte says, so a reply with length 0 can still carry a value.
    if (size > kHeadSize) reply.value = data[kHeadSize];
    return reply;
}

bool IsDottedAddress(const std::string& text) { return platform::ParseDottedIPv4(text).has_value(); }

} // namespace remote
