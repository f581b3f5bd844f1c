#pragma once
// IPv4 address texts and thread-safe name look-ups; failures come back as
// Winsock numbers (0 = success).
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The address a dotted text stands for, in network order, read the way
// inet_addr reads it (short and hexadecimal forms too); "255.255.255.255" is
// accepted here. Nothing for any other text.
std::optional<uint32_t> ParseIPv4(const std::string& text);

// Only the plain dotted form of four decimal parts ("10.0.0.1"): a host name
// with dots, "127.1" or "0x7f.0.0.1" is no address here. Network order.
std::optional<uint32_t> ParseDottedIPv4(const std::string& text);

// Dotted text of an address in network order.
std::string FormatIPv4(uint32_t address);

// The first IPv4 address of a host name (network order).
int32_t LookUpIPv4(const std::string& name, uint32_t& address);

// The host name registered for an address (network order).
int32_t LookUpHostName(uint32_t address, std::string& name);

} // namespace platform
