#pragma once
// Numeric values of the server extension and filter interface that the web
// server and the HTTP proxy raise and read. Our own definitions.
#include <cstdint>

namespace win {

// Filter notifications
constexpr uint32_t SF_NOTIFY_SECURE_PORT = 0x00000001;
constexpr uint32_t SF_NOTIFY_NONSECURE_PORT = 0x00000002;
constexpr uint32_t SF_NOTIFY_READ_RAW_DATA = 0x00008000;
constexpr uint32_t SF_NOTIFY_PREPROC_HEADERS = 0x00004000;
constexpr uint32_t SF_NOTIFY_AUTHENTICATION = 0x00002000;
constexpr uint32_t SF_NOTIFY_URL_MAP = 0x00001000;
constexpr uint32_t SF_NOTIFY_ACCESS_DENIED = 0x00000800;
constexpr uint32_t SF_NOTIFY_SEND_RESPONSE = 0x00000040;
constexpr uint32_t SF_NOTIFY_SEND_RAW_DATA = 0x00000400;
constexpr uint32_t SF_NOTIFY_LOG = 0x00000200;
constexpr uint32_t SF_NOTIFY_END_OF_REQUEST = 0x00000080;
constexpr uint32_t SF_NOTIFY_END_OF_NET_SESSION = 0x00000100;
constexpr uint32_t SF_NOTIFY_AUTH_COMPLETE = 0x04000000;
constexpr uint32_t SF_NOTIFY_ORDER_HIGH = 0x00080000;
constexpr uint32_t SF_NOTIFY_ORDER_MEDIUM = 0x00040000;
constexpr uint32_t SF_NOTIFY_ORDER_LOW = 0x00020000;

// Reasons of SF_NOTIFY_ACCESS_DENIED
constexpr uint32_t SF_DENIED_BY_CONFIG = 0x00010000;

} // namespace win
