/*
 * Fixes the binary contract by which the daemon and a loaded library call each other. The
 * library's entry point receives a control block or a filter context, and calls back through the
 * function pointers in that same record, passing ConnID or the context itself as the first
 * argument. Buffers travel as a pointer with a separate 32-bit length. The assertions at the end
 * pin sizes and offsets, so a field moved, inserted or widened at a checked place stops the build
 * instead of breaking libraries already compiled.
 */
#pragma once
// The records of the server extension and filter interface, laid out as the
// 64-bit interface lays them out, so that libraries written against it find
// every field where they expect it. 32-bit fields are uint32_t, truth values
// int32_t (0 false, else true), pointers and handles 64 bits wide.
//
// On this system a library is an ELF shared object (its URL and configuration
// name still ends in ".dll"); it exports its entry points with ISAPI_EXPORT.
// A "last error" travels in errno, and a file handle is a descriptor.
//
// This header needs nothing of the daemon: libraries include it on its own.
#include "platform/IsapiConstants.h"

#include <cstddef>
#include <cstdint>

// C linkage keeps the function's name unmangled, so it can be looked up by name in the loaded
// library. Default visibility keeps it exported even when the library is built with hidden
// symbols.
#define ISAPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace win {

using ISAPI_BOOL = int32_t;
constexpr ISAPI_BOOL ISAPI_TRUE = 1;
constexpr ISAPI_BOOL ISAPI_FALSE = 0;

// ---- extensions ---------------------------------------------------------------

using HCONN = void*;

// Filled in by the library's GetExtensionVersion. The 4-byte version and the description make up
// 260 bytes, which leaves 256 for the text including its NUL.
struct HSE_VERSION_INFO {
    uint32_t dwExtensionVersion;
    char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
};

// The strings are bare pointers, so whoever fills the block must keep the text alive until the
// call has ended; IsapiCall holds the copies for this. The log buffer starts at 20 and may be
// followed by padding, since lpszMethod must fall on a multiple of 8, here 104.
struct EXTENSION_CONTROL_BLOCK {
    uint32_t cbSize;
    uint32_t dwVersion;
    // Opaque to the library, which only hands it back to the four callbacks below.
    HCONN ConnID;
    uint32_t dwHttpStatusCode;
    char lpszLogData[HSE_LOG_BUFFER_LEN];
    char* lpszMethod;
    char* lpszQueryString;
    char* lpszPathInfo;
    char* lpszPathTranslated;
    uint32_t cbTotalBytes;
    // The part of the body already at lpbData; the rest is fetched with ReadClient. With
    // cbTotalBytes 100000 and cbAvailable 49152, 50848 bytes remain to be read.
    uint32_t cbAvailable;
    unsigned char* lpbData;
    char* lpszContentType;
    // lpdwSize goes both ways: the buffer's size on entry, the value's size with its NUL on
    // return.
    ISAPI_BOOL (*GetServerVariable)(HCONN hConn, char* lpszVariableName, void* lpvBuffer, uint32_t* lpdwSize);
    ISAPI_BOOL (*WriteClient)(HCONN ConnID, void* Buffer, uint32_t* lpdwBytes, uint32_t dwReserved);
    ISAPI_BOOL (*ReadClient)(HCONN ConnID, void* lpvBuffer, uint32_t* lpdwSize);
    // What the buffer, size and data type mean depends on dwHSERequest, so each request code needs
    // its own reading of the same three pointers.
    ISAPI_BOOL (*ServerSupportFunction)(HCONN hConn, uint32_t dwHSERequest, void* lpvBuffer, uint32_t* lpdwSize,
                                        uint32_t* lpdwDataType);
};

using PFN_HSE_IO_COMPLETION = void (*)(EXTENSION_CONTROL_BLOCK* pECB, void* pContext, uint32_t cbIO,
                                       uint32_t dwError);

// Describes a file to send, with optional bytes before it (pHead) and after it (pTail). Four bytes
// of padding follow HeadLength, which is why pTail is at 56 and not 52.
struct HSE_TF_INFO {
    PFN_HSE_IO_COMPLETION pfnHseIO;
    void* pContext;
    // A descriptor; values below 1 mean no file.
    intptr_t hFile;
    const char* pszStatusCode;
    uint32_t BytesToWrite;
    uint32_t Offset;
    void* pHead;
    uint32_t HeadLength;
    void* pTail;
    uint32_t TailLength;
    uint32_t dwFlags;
};

// The path is an array inside the record, not a pointer: 260 bytes of path and five 32-bit fields
// give 280.
struct HSE_URL_MAPEX_INFO {
    char lpszPath[HSE_MAX_PATH];
    uint32_t dwFlags;
    uint32_t cchMatchingPath;
    uint32_t cchMatchingURL;
    uint32_t dwReserved1;
    uint32_t dwReserved2;
};

// Status and header each have their length in a separate count. The fields end at 28, and pointer
// alignment rounds the record up to 32.
struct HSE_SEND_HEADER_EX_INFO {
    const char* pszStatus;
    const char* pszHeader;
    uint32_t cchStatus;
    uint32_t cchHeader;
    ISAPI_BOOL fKeepConn;
};

using PFN_GETEXTENSIONVERSION = ISAPI_BOOL (*)(HSE_VERSION_INFO* pVer);
using PFN_HTTPEXTENSIONPROC = uint32_t (*)(EXTENSION_CONTROL_BLOCK* pECB);
using PFN_TERMINATEEXTENSION = ISAPI_BOOL (*)(uint32_t dwFlags);

// ---- filters ------------------------------------------------------------------

struct HTTP_FILTER_CONTEXT {
    uint32_t cbSize;
    uint32_t Revision;
    void* ServerContext;
    uint32_t ulReserved;
    ISAPI_BOOL fIsSecurePort;
    void* pFilterContext;
    ISAPI_BOOL (*GetServerVariable)(HTTP_FILTER_CONTEXT* pfc, char* lpszVariableName, void* lpvBuffer,
                                    uint32_t* lpdwSize);
    ISAPI_BOOL (*AddResponseHeaders)(HTTP_FILTER_CONTEXT* pfc, char* lpszHeaders, uint32_t dwReserved);
    ISAPI_BOOL (*WriteClient)(HTTP_FILTER_CONTEXT* pfc, void* Buffer, uint32_t* lpdwBytes, uint32_t dwReserved);
    // The request holds these blocks in its filterAllocations and frees them with its tables, so a
    // filter must not free them itself or use them after the request.
    void* (*AllocMem)(HTTP_FILTER_CONTEXT* pfc, uint32_t cbSize, uint32_t dwReserved);
    // ul1 and ul2 are pointer-sized, because some requests pass an address in them and others a
    // number.
    ISAPI_BOOL (*ServerSupportFunction)(HTTP_FILTER_CONTEXT* pfc, uint32_t sfReq, void* pData, uintptr_t ul1,
                                        uintptr_t ul2);
};

struct HTTP_FILTER_VERSION {
    uint32_t dwServerFilterVersion;
    uint32_t dwFilterVersion;
    char lpszFilterDesc[SF_MAX_FILTER_DESC_LEN];
    // The notifications, order and port the filter asks for. IsapiModule::FilterFlagsOf keeps the
    // known bits and fills in a missing order or port.
    uint32_t dwFlags;
};

// cbInData is the number of bytes in use and cbInBuffer the room at pvInData. A filter that needs
// more room points pvInData at a larger block and updates both.
struct HTTP_FILTER_RAW_DATA {
    void* pvInData;
    uint32_t cbInData;
    uint32_t cbInBuffer;
    uint32_t dwReserved;
};

using PFN_FILTER_GET_HEADER = ISAPI_BOOL (*)(HTTP_FILTER_CONTEXT* pfc, char* lpszName, void* lpvBuffer,
                                             uint32_t* lpdwSize);
using PFN_FILTER_SET_HEADER = ISAPI_BOOL (*)(HTTP_FILTER_CONTEXT* pfc, char* lpszName, char* lpszValue);

struct HTTP_FILTER_PREPROC_HEADERS {
    PFN_FILTER_GET_HEADER GetHeader;
    PFN_FILTER_SET_HEADER SetHeader;
    PFN_FILTER_SET_HEADER AddHeader;
    uint32_t HttpStatus;
    uint32_t dwReserved;
};

using HTTP_FILTER_SEND_RESPONSE = HTTP_FILTER_PREPROC_HEADERS;

// Begins like HTTP_FILTER_PREPROC_HEADERS, but GetUserToken takes offset 24 and moves HttpStatus
// to 32, so one record cannot be read as the other.
struct HTTP_FILTER_AUTH_COMPLETE_INFO {
    PFN_FILTER_GET_HEADER GetHeader;
    PFN_FILTER_SET_HEADER SetHeader;
    PFN_FILTER_SET_HEADER AddHeader;
    ISAPI_BOOL (*GetUserToken)(HTTP_FILTER_CONTEXT* pfc, void** phToken);
    uint32_t HttpStatus;
    ISAPI_BOOL fResetAuth;
    uint32_t dwReserved;
};

// The URL is read-only, while the path may be rewritten in place within cbPathBuff bytes, its NUL
// included.
struct HTTP_FILTER_URL_MAP {
    const char* pszURL;
    char* pszPhysicalPath;
    uint32_t cbPathBuff;
};

// Both texts may be rewritten in place, each within its own buffer size.
struct HTTP_FILTER_AUTHENT {
    char* pszUser;
    uint32_t cbUserBuff;
    char* pszPassword;
    uint32_t cbPasswordBuff;
};

struct HTTP_FILTER_ACCESS_DENIED {
    const char* pszURL;
    const char* pszPhysicalPath;
    uint32_t dwReason;
};

// The texts are const but the pointers are not, so a filter changes a logged value by pointing the
// field at other text.
struct HTTP_FILTER_LOG {
    const char* pszClientHostName;
    const char* pszClientUserName;
    const char* pszServerName;
    const char* pszOperation;
    const char* pszTarget;
    const char* pszParameters;
    uint32_t dwHttpStatus;
    uint32_t dwWin32Status;
    uint32_t dwBytesSent;
    uint32_t dwBytesRecvd;
    uint32_t msTimeForProcessing;
};

using PFN_GETFILTERVERSION = ISAPI_BOOL (*)(HTTP_FILTER_VERSION* pVer);
using PFN_HTTPFILTERPROC = uint32_t (*)(HTTP_FILTER_CONTEXT* pfc, uint32_t notificationType, void* pvNotification);
using PFN_TERMINATEFILTER = ISAPI_BOOL (*)(uint32_t dwFlags);

// Libraries written against the interface find each field at its published
// 64-bit offset.
static_assert(sizeof(void*) == 8, "the interface's records are laid out for 64-bit pointers");
// Four callbacks of 8 bytes each from offset 160 end at 192. If one of these checks fails, restore
// the record's layout; changing the number would only hide the mismatch from the build.
static_assert(sizeof(EXTENSION_CONTROL_BLOCK) == 192);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, ConnID) == 8);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, dwHttpStatusCode) == 16);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszLogData) == 20);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszMethod) == 104);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszPathTranslated) == 128);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, cbTotalBytes) == 136);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, cbAvailable) == 140);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpbData) == 144);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszContentType) == 152);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, GetServerVariable) == 160);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, ServerSupportFunction) == 184);
static_assert(sizeof(HSE_VERSION_INFO) == 260);
static_assert(sizeof(HSE_TF_INFO) == 72);
static_assert(offsetof(HSE_TF_INFO, hFile) == 16);
static_assert(offsetof(HSE_TF_INFO, Offset) == 36);
static_assert(offsetof(HSE_TF_INFO, pTail) == 56);
static_assert(offsetof(HSE_TF_INFO, dwFlags) == 68);
static_assert(sizeof(HSE_URL_MAPEX_INFO) == 280);
static_assert(sizeof(HSE_SEND_HEADER_EX_INFO) == 32);
static_assert(offsetof(HSE_SEND_HEADER_EX_INFO, cchStatus) == 16);

// Five callbacks from offset 32 end at 72, so a callback added to the context would fail here.
static_assert(sizeof(HTTP_FILTER_CONTEXT) == 72);
static_assert(offsetof(HTTP_FILTER_CONTEXT, ServerContext) == 8);
static_assert(offsetof(HTTP_FILTER_CONTEXT, ulReserved) == 16);
static_assert(offsetof(HTTP_FILTER_CONTEXT, fIsSecurePort) == 20);
static_assert(offsetof(HTTP_FILTER_CONTEXT, pFilterContext) == 24);
static_assert(offsetof(HTTP_FILTER_CONTEXT, ServerSupportFunction) == 64);
static_assert(sizeof(HTTP_FILTER_VERSION) == 272);
static_assert(offsetof(HTTP_FILTER_VERSION, dwFlags) == 268);
static_assert(sizeof(HTTP_FILTER_RAW_DATA) == 24);
static_assert(sizeof(HTTP_FILTER_PREPROC_HEADERS) == 32);
static_assert(offsetof(HTTP_FILTER_PREPROC_HEADERS, HttpStatus) == 24);
static_assert(sizeof(HTTP_FILTER_AUTH_COMPLETE_INFO) == 48);
static_assert(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, HttpStatus) == 32);
static_assert(sizeof(HTTP_FILTER_URL_MAP) == 24);
static_assert(sizeof(HTTP_FILTER_AUTHENT) == 32);
static_assert(offsetof(HTTP_FILTER_AUTHENT, pszPassword) == 16);
static_assert(offsetof(HTTP_FILTER_ACCESS_DENIED, dwReason) == 16);
static_assert(sizeof(HTTP_FILTER_LOG) == 72);
static_assert(offsetof(HTTP_FILTER_LOG, dwHttpStatus) == 48);
static_assert(offsetof(HTTP_FILTER_LOG, msTimeForProcessing) == 64);

} // namespace win
