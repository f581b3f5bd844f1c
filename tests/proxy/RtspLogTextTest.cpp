/*
 * Feeds RTSP text to RtspLogText in one or more reads and checks that the log text hides
 * Authorization values, cutting at a NUL or the limit.
 */
#include "proxy/RtspLogText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Show(RtspLogText& text, const std::string& bytes, size_t limit = 4096) {
    return text.Take(bytes.data(), bytes.size(), limit);
}

TEST(RtspLogText, CredentialsAreHiddenWhereverTheReadsSplitThem) {
    const std::string request = "DESCRIBE rtsp://h/c RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n"
                                "proxy-AUTHORIZATION: Digest x=\"y\"\r\nX-Authorization-Note: shown\r\n\r\n";
    const std::string expected = "DESCRIBE rtsp://h/c RTSP/1.0\r\nCSeq: 2\r\nAuthorization: ***\r\n"
                                 "proxy-AUTHORIZATION: ***\r\nX-Authorization-Note: shown\r\n\r\n";
    // Both ends are included, so one read may be empty. A fresh object per split keeps earlier
    // state out.
    for (size_t split = 0; split <= request.size(); ++split) {
        RtspLogText text;
        std::string shown = Show(text, request.substr(0, split));
        shown += Show(text, request.substr(split));
        EXPECT_EQ(shown, expected) << "split at " << split;
    }
}

TEST(RtspLogText, TextEndsAtTheFirstNulAndAtTheLimit) {
    RtspLogText text;
    // The explicit length 5 keeps the bytes after the NUL; a plain literal would stop at "ab".
    EXPECT_EQ(Show(text, std::string("ab\0cd", 5)), "ab");
    EXPECT_EQ(Show(text, "abcdef", 4), "abcd");
    // A NUL inside a hidden value hides nothing more than the value.
    EXPECT_EQ(Show(text, std::string("\r\nAuthorization: se\0cret\r\nnext", 31)), "\r\nAuthorization: ***\r\nnext");
}

} // namespace
