#pragma once
// Numeric values of the server extension and filter interface that the web
// server, the HTTP proxy and the extension and filter libraries exchange. Our
// own definitions; where the interface leaves a number open it is chosen here.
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
constexpr uint32_t SF_NOTIFY_ORDER_MASK = SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_ORDER_MEDIUM | SF_NOTIFY_ORDER_LOW;
constexpr uint32_t SF_NOTIFY_PORT_MASK = SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT;

// Reasons of SF_NOTIFY_ACCESS_DENIED
constexpr uint32_t SF_DENIED_BY_CONFIG = 0x00010000;

// Answers of a filter's HttpFilterProc
constexpr uint32_t SF_STATUS_REQ_FINISHED = 0x08000000;
constexpr uint32_t SF_STATUS_REQ_FINISHED_KEEP_CONN = 0x08000001;
constexpr uint32_t SF_STATUS_REQ_NEXT_NOTIFICATION = 0x08000002;
constexpr uint32_t SF_STATUS_REQ_HANDLED_NOTIFICATION = 0x08000003;
constexpr uint32_t SF_STATUS_REQ_ERROR = 0x08000004;
constexpr uint32_t SF_STATUS_REQ_READ_NEXT = 0x08000005;

// Requests of a filter's ServerSupportFunction
constexpr uint32_t SF_REQ_SEND_RESPONSE_HEADER = 0;
constexpr uint32_t SF_REQ_ADD_HEADERS_ON_DENIAL = 1;
constexpr uint32_t SF_REQ_SET_NEXT_READ_SIZE = 2;
constexpr uint32_t SF_REQ_SET_PROXY_INFO = 3;
constexpr uint32_t SF_REQ_GET_CONNID = 4;
constexpr uint32_t SF_REQ_SET_CERTIFICATE_INFO = 5;
constexpr uint32_t SF_REQ_GET_PROPERTY = 6;
constexpr uint32_t SF_REQ_NORMALIZE_URL = 7;
constexpr uint32_t SF_REQ_DISABLE_NOTIFICATIONS = 8;

// Answers of an extension's HttpExtensionProc
constexpr uint32_t HSE_STATUS_SUCCESS = 1;
constexpr uint32_t HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2;
constexpr uint32_t HSE_STATUS_PENDING = 3;
constexpr uint32_t HSE_STATUS_ERROR = 4;

// Requests of an extension's ServerSupportFunction
constexpr uint32_t HSE_REQ_SEND_RESPONSE_HEADER = 3;
constexpr uint32_t HSE_REQ_DONE_WITH_SESSION = 4;
constexpr uint32_t HSE_REQ_MAP_URL_TO_PATH = 1001;
constexpr uint32_t HSE_REQ_TRANSMIT_FILE = 1006;
constexpr uint32_t HSE_REQ_MAP_URL_TO_PATH_EX = 1012;
constexpr uint32_t HSE_REQ_SEND_RESPONSE_HEADER_EX = 1016;
// Our own: the daemon's login guard for an extension that checks passwords
// itself. The buffer holds the zero-terminated name counted against the
// client's address (the administration library uses "ADMIN").
// BLOCKED answers TRUE while the pair is refused; FAILED counts a failure;
// PASSED forgets the pair's failures.
constexpr uint32_t HSE_REQ_IXTA_LOGIN_BLOCKED = 0x49580001;
constexpr uint32_t HSE_REQ_IXTA_LOGIN_FAILED = 0x49580002;
constexpr uint32_t HSE_REQ_IXTA_LOGIN_PASSED = 0x49580003;
// The names the daemon knows for its own addresses. OWN_NAME answers TRUE
// when the zero-terminated host name in the buffer is one of them; OWN_NAMES
// writes the configured ones, comma-separated and zero-terminated, into the
// buffer of *size bytes and sets *size to their length.
constexpr uint32_t HSE_REQ_IXTA_OWN_NAME = 0x49580004;
constexpr uint32_t HSE_REQ_IXTA_OWN_NAMES = 0x49580005;
// A "Server.log" line of the extension about what a client asked for: the
// zero-terminated text in the buffer, at most one such line a second
// whatever its text, the rest counted.
constexpr uint32_t HSE_REQ_IXTA_CLIENT_LOG_LINE = 0x49580006;
// Our own: the settings the daemon applies, the lines of its last whole
// reading of "Ixta.ini" (CR LF each), into the buffer of *size bytes. FALSE
// with ERROR_INSUFFICIENT_BUFFER and the size needed in *size when they do
// not fit, with ERROR_FILE_NOT_FOUND before any whole reading.
constexpr uint32_t HSE_REQ_IXTA_APPLIED_SETTINGS = 0x49580007;

// TerminateExtension and TerminateFilter
constexpr uint32_t HSE_TERM_ADVISORY_UNLOAD = 1;
constexpr uint32_t HSE_TERM_MUST_UNLOAD = 2;

// Flags of HSE_URL_MAPEX_INFO
constexpr uint32_t HSE_URL_FLAGS_READ = 0x001;
constexpr uint32_t HSE_URL_FLAGS_WRITE = 0x002;
constexpr uint32_t HSE_URL_FLAGS_EXECUTE = 0x004;
constexpr uint32_t HSE_URL_FLAGS_SCRIPT = 0x200;
constexpr uint32_t HSE_URL_FLAGS_DONT_CACHE = 0x010;

// The interface versions the host announces and fills in.
constexpr uint32_t HSE_SERVER_VERSION = 0x00050000;
constexpr uint32_t HTTP_FILTER_SERVER_VERSION = 0x00070005;

constexpr uint32_t HSE_MAX_EXT_DLL_NAME_LEN = 256;
constexpr uint32_t SF_MAX_FILTER_DESC_LEN = 257;
constexpr uint32_t HSE_LOG_BUFFER_LEN = 80;
constexpr uint32_t HSE_MAX_PATH = 260;

} // namespace win
