#include "proxy/OriginResponseHead.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(OriginResponseHead, FieldsArePassedOnAsTheirNamesAreRead) {
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"},
        // No blank between a name and its colon, one after it.
        {"HTTP/1.1 200 OK\r\nSet-Cookie : s=1\r\nVary\t: Cookie\r\nX:y\r\n\r\n",
         "HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nVary: Cookie\r\nX: y\r\n\r\n"},
        // A folded line joins its field; before any field it belongs to none.
        {"HTTP/1.1 200 OK\r\n folded\r\nX-Long: a\r\n\t b  \r\n c\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-Long: a b c\r\n\r\n"},
        // Bare line feeds and bare CRs.
        {"HTTP/1.0 200 OK\nA: 1\rB: 2\n\n", "HTTP/1.0 200 OK\r\nA: 1 B: 2\r\n\r\n"},
        // Chunks frame the body: a length beside them goes, however spelled.
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\ncontent-length :5\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding : gzip\r\nContent-Length: 10\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"},
        // A line that is no field stays as it is.
        {"HTTP/1.1 200 OK\r\nno field here\r\n\r\n", "HTTP/1.1 200 OK\r\nno field here\r\n\r\n"},
    };
    for (const auto& [head, forwarded] : cases) EXPECT_EQ(OriginResponseHead::Forwarded(head), forwarded) << head;
}

} // namespace
