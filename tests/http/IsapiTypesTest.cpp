/*
 * Compares sizes and field offsets of the ISAPI extension and filter structures with fixed
 * numbers, because a shifted field would make a separately built library read the wrong bytes
 * without any error.
 */
#include "http/IsapiTypes.h"

#include <gtest/gtest.h>

#include <cstddef>

using namespace win;

// Libraries written against the interface find each field at its published
// 64-bit offset; the sizes are also checked where the header is compiled.
TEST(IsapiTypes, ControlBlockLayout) {
    EXPECT_EQ(sizeof(EXTENSION_CONTROL_BLOCK), 192u);
    EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, ConnID), 8u);
    EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, dwHttpStatusCode), 16u);
    EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, lpszLogData), 20u);
    // lpszLogData is an array of 80 bytes, 20 to 99, and the pointer behind it is aligned to 8,
    // which gives 104.
    EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, lpszMethod), 104u);
    EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, lpszPathTranslated), 128u);
    EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, cbTotalBytes), 136u);
    EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, cbAvailable), 140u);
    EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, lpbData), 144u);
    EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, lpszContentType), 152u);
    EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, GetServerVariable), 160u);
    // Four function pointers of 8 bytes fill 160 to 191, hence the size of 192.
    EXPECT_EQ(offsetof(EXTENSION_CONTROL_BLOCK, ServerSupportFunction), 184u);
    EXPECT_EQ(sizeof(HSE_VERSION_INFO), 260u);
    EXPECT_EQ(offsetof(HSE_TF_INFO, hFile), 16u);
    EXPECT_EQ(offsetof(HSE_TF_INFO, Offset), 36u);
    EXPECT_EQ(offsetof(HSE_TF_INFO, pTail), 56u);
    EXPECT_EQ(offsetof(HSE_TF_INFO, dwFlags), 68u);
    EXPECT_EQ(sizeof(HSE_URL_MAPEX_INFO), 280u);
    EXPECT_EQ(offsetof(HSE_SEND_HEADER_EX_INFO, cchStatus), 16u);
    EXPECT_EQ(sizeof(HSE_SEND_HEADER_EX_INFO), 32u);
}

TEST(IsapiTypes, FilterRecordLayouts) {
    EXPECT_EQ(sizeof(HTTP_FILTER_CONTEXT), 72u);
    EXPECT_EQ(offsetof(HTTP_FILTER_CONTEXT, ServerContext), 8u);
    EXPECT_EQ(offsetof(HTTP_FILTER_CONTEXT, ulReserved), 16u);
    // ulReserved has to be 4 bytes wide: as a 64-bit Linux unsigned long it would take 8, pushing
    // this field from 20 to 24 and moving the pointers behind it.
    EXPECT_EQ(offsetof(HTTP_FILTER_CONTEXT, fIsSecurePort), 20u);
    EXPECT_EQ(offsetof(HTTP_FILTER_CONTEXT, pFilterContext), 24u);
    EXPECT_EQ(offsetof(HTTP_FILTER_CONTEXT, ServerSupportFunction), 64u);
    // Two 4-byte versions and a description of 257 characters end at 265; alignment to 4 gives
    // 268.
    EXPECT_EQ(offsetof(HTTP_FILTER_VERSION, dwFlags), 268u);
    EXPECT_EQ(sizeof(HTTP_FILTER_RAW_DATA), 24u);
    EXPECT_EQ(offsetof(HTTP_FILTER_PREPROC_HEADERS, HttpStatus), 24u);
    EXPECT_EQ(sizeof(HTTP_FILTER_PREPROC_HEADERS), 32u);
    EXPECT_EQ(offsetof(HTTP_FILTER_AUTH_COMPLETE_INFO, HttpStatus), 32u);
    EXPECT_EQ(sizeof(HTTP_FILTER_AUTH_COMPLETE_INFO), 48u);
    EXPECT_EQ(sizeof(HTTP_FILTER_URL_MAP), 24u);
    EXPECT_EQ(offsetof(HTTP_FILTER_AUTHENT, pszPassword), 16u);
    EXPECT_EQ(sizeof(HTTP_FILTER_AUTHENT), 32u);
    EXPECT_EQ(offsetof(HTTP_FILTER_ACCESS_DENIED, dwReason), 16u);
    EXPECT_EQ(offsetof(HTTP_FILTER_LOG, dwHttpStatus), 48u);
    EXPECT_EQ(offsetof(HTTP_FILTER_LOG, msTimeForProcessing), 64u);
}
