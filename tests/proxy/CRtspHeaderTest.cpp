#include "proxy/CRtspHeader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kOptions = "OPTIONS rtsp://10.1.1.5/clip RTSP/1.0\r\nCSeq: 1\r\n\r\n";
const std::string kAnnounce = "ANNOUNCE rtsp://10.1.1.5/clip RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 10\r\n\r\n";

bool Feed(CRtspHeader& header, const std::string& bytes) { return header.Parse(bytes.data(), bytes.size()); }

TEST(CRtspHeader, MessageWithoutBodyIsCompleteWithItsHead) {
    CRtspHeader header;
    EXPECT_FALSE(Feed(header, kOptions.substr(0, 20)));
    EXPECT_TRUE(Feed(header, kOptions.substr(20)));
    EXPECT_TRUE(header.GetBodyPieces().empty());
    EXPECT_EQ(header.GetRemaining(), 0u);
    EXPECT_STREQ(header.GetHeader("CSeq:"), "1");
}

TEST(CRtspHeader, BodyArrivesInPiecesAfterTheHead) {
    struct Case {
        const char* name;
        std::vector<std::string> reads; // after the head with "0123"
        std::vector<bool> results;
        size_t pieces;
        std::string surplus;
    };
    const Case cases[] = {
        {"one read of six", {"456789"}, {true}, 1, ""},
        {"two reads of three", {"456", "789"}, {false, true}, 2, ""},
        // Bytes beyond the body start the next message; they never count as body.
        {"overshoot", {"456789OPT"}, {true}, 1, "OPT"},
        {"then more", {"45", "6789OP", "TIONS"}, {false, true, true}, 2, "OPTIONS"},
    };
    for (const Case& c : cases) {
        CRtspHeader header;
        EXPECT_FALSE(Feed(header, kAnnounce + "0123")) << c.name;
        EXPECT_EQ(header.GetRemaining(), 6u) << c.name;
        EXPECT_EQ(header.GetBodyLength(), 4u) << c.name;
        for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(Feed(header, c.reads[i]), c.results[i]) << c.name << i;
        EXPECT_EQ(header.GetBodyPieces().size(), c.pieces) << c.name;
        std::string body(header.GetBody(), header.GetBodyLength());
        for (const auto& piece : header.GetBodyPieces()) body += piece;
        EXPECT_EQ(body, "0123456789") << c.name;
        EXPECT_EQ(header.GetSurplus(), c.surplus) << c.name;
        EXPECT_EQ(header.GetRemaining(), 0u) << c.name;
    }
}

TEST(CRtspHeader, WholeBodyWithTheHeadCompletesAtOnceAndKeepsWhatFollows) {
    CRtspHeader header;
    EXPECT_TRUE(Feed(header, kAnnounce + "0123456789" + "NEXT"));
    EXPECT_EQ(std::string(header.GetBody(), header.GetBodyLength()), "0123456789");
    EXPECT_EQ(header.GetSurplus(), "NEXT");
    EXPECT_TRUE(header.GetBodyPieces().empty());
}

TEST(CRtspHeader, ResetForgetsPiecesAndRefusal) {
    CRtspHeader header;
    Feed(header, kAnnounce);
    Feed(header, "01234");
    ASSERT_EQ(header.GetBodyPieces().size(), 1u);
    header.Reset();
    EXPECT_TRUE(header.GetBodyPieces().empty());
    EXPECT_EQ(header.GetRemaining(), 0u);
    EXPECT_FALSE(header.IsComplete());
    EXPECT_TRUE(Feed(header, kOptions));
}

TEST(CRtspHeader, OversizedOrNegativeBodiesAreRefused) {
    for (const char* length : {"1048577", "-1", "99999999999999999999"}) {
        CRtspHeader header;
        EXPECT_FALSE(Feed(header, std::string("SET_PARAMETER * RTSP/1.0\r\nContent-Length: ") + length + "\r\n\r\n"));
        EXPECT_TRUE(header.IsRefused()) << length;
        EXPECT_FALSE(Feed(header, "more")) << length;
        EXPECT_TRUE(header.GetBodyPieces().empty()) << length;
    }
    CRtspHeader largest;
    EXPECT_FALSE(Feed(largest, "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 1048576\r\n\r\n"));
    EXPECT_FALSE(largest.IsRefused());
    EXPECT_TRUE(Feed(largest, std::string(1048576, 'x')));
}

} // namespace
