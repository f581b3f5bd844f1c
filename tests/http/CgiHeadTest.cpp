/*
 * Checks how the output of a CGI program is judged before it goes to the client: whether its head
 * has ended, whether it redirects, and which status, head text and body length follow from it.
 * Completeness is asked on a list of chunks, because a program's output may arrive split at any
 * byte; the other functions get the output as one string. PlanCgiHead answers with offsets into
 * that string, and the tests cut the expected head out with them.
 */
#include "http/CHttpServer.h"
#include "http/CgiHead.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

namespace {

struct ChunkCase {
    std::vector<std::string> chunks;
    bool complete;
};

bool Complete(const std::vector<std::string>& chunks) {
    // Only the chunks are filled in, so the verdict rests on them alone.
    HttpRequestState record;
    record.chunks.assign(chunks.begin(), chunks.end());
    return CHttpServer::IsCgiHeadComplete(record);
}

} // namespace

TEST(CgiHead, BlankLineIsFoundWhereverTheChunksSplitIt) {
    // Line ends may be CRLF, LF or a mix, and a split may fall inside a CRLF pair or leave an
    // empty chunk between two line feeds. True means that the head can be judged, not that it is
    // well formed.
    const ChunkCase cases[] = {
        {{}, false},
        {{"A: b\r\n\r\nbody"}, true},
        {{"A: b\n\nbody"}, true},
        {{"A: b\r\n"}, false},
        {{"A: b\r\n", "X: y\r\n"}, false},
        {{"A: b\r\n", "\r\n"}, true},
        {{"A: b\r", "\n\r\n"}, true},
        {{"A: b\r\n\r", "\nbody"}, true},
        {{"A: b\r", "\n", "\r", "\n"}, true},
        {{"A: b\n", "\n"}, true},
        {{"A: b\n", "", "\n"}, true},
        {{"A: b\n", "\r\n"}, true},
        // A bare CR decides too: the head is refused, whatever follows.
        {{"A: b\r\n", "\r", "X"}, true},
        {{"Location: http://x/\r\r\n", "\r\r\n"}, true},
        {{"A: b\r\n", "body", "\r\n\r\n"}, true},
    };
    for (const ChunkCase& c : cases) {
        std::string joined;
        // The brackets show in a failure message where the chunks were split.
        for (const std::string& chunk : c.chunks) joined += "[" + chunk + "]";
        EXPECT_EQ(Complete(c.chunks), c.complete) << joined;
    }
}

TEST(CgiHead, LocationCountsOnlyAsAFieldOfTheHead) {
    EXPECT_TRUE(CHttpServer::HasLocationHeader("Location: /x\n\n"));
    EXPECT_TRUE(CHttpServer::HasLocationHeader("Content-Type: a\r\nLOCATION: /x\r\n\r\nbody"));
    EXPECT_FALSE(CHttpServer::HasLocationHeader("Location: /x\r\n"));  // no blank line
    // The whole field name has to match, not just its end.
    EXPECT_FALSE(CHttpServer::HasLocationHeader("Content-Location: /x\n\n"));
    // Behind the blank line the text belongs to the body, even if it looks like a field.
    EXPECT_FALSE(CHttpServer::HasLocationHeader("A: b\n\nLocation: /x\n"));
}

TEST(CgiHead, PlanForEachKindOfHead) {
    using Form = CgiHeadPlan::Form;
    struct Case {
        std::string output;
        Form form;
        int32_t status;
        std::string programHead; // what goes out of the program's head
        bool hasBodyLength;
    };
    // A Status line is taken out of the head: for "Status: 204" the text starts behind its 13
    // bytes, and only the blank line is left. A Status without a number gives 500. Location makes
    // 302 only where the program names no status, so "status:301" keeps its 301. A program that
    // sends its own HTTP line keeps it in the head.
    const Case cases[] = {
        {"Content-Type: text/html\r\n\r\nbody", Form::Plain, 200, "Content-Type: text/html\r\n\r\n", false},
        {"Location: /x\n\n", Form::Plain, 302, "Location: /x\n\n", false},
        {"X-Location: /x\n\n", Form::Plain, 200, "X-Location: /x\n\n", false},
        {"Content-Length: 4\r\n\r\nbody", Form::Plain, 200, "Content-Length: 4\r\n\r\n", true},
        {"A: b\n\nContent-Length: 4\n", Form::Plain, 200, "A: b\n\n", false},
        {"Status: 404 Not Found\r\nContent-Type: t\r\n\r\nbody", Form::StatusField, 404, "Content-Type: t\r\n\r\n",
         false},
        {"status:301\nLocation: /y\n\n", Form::StatusField, 301, "Location: /y\n\n", false},
        {"Status: 204\r\n\r\n", Form::StatusField, 204, "\r\n", false},
        {"Status: none\n\n", Form::StatusField, 500, "\n", false},
        {"HTTP/1.0 203 Fine\r\nContent-Length: 3\r\n\r\nabc", Form::OwnStatus, 203,
         "HTTP/1.0 203 Fine\r\nContent-Length: 3\r\n\r\n", true},
        {"http/1.1 404 Gone\n\n", Form::OwnStatus, 404, "http/1.1 404 Gone\n\n", false},
    };
    for (const Case& c : cases) {
        const CgiHeadPlan plan = PlanCgiHead(c.output);
        EXPECT_EQ(plan.form, c.form) << c.output;
        EXPECT_EQ(plan.status, c.status) << c.output;
        // textFrom is the first byte that goes out and headEnd lies one past the blank line, so
        // the difference is the length.
        EXPECT_EQ(c.output.substr(plan.textFrom, plan.headEnd - plan.textFrom), c.programHead) << c.output;
        EXPECT_EQ(plan.bodyLength.has_value(), c.hasBodyLength) << c.output;
    }
}

// Only a length every reader takes the same way frames the body: the
// server cuts the body there and keeps the connection.
TEST(CgiHead, TheBodyLengthIsOneNumberAndNoChunksBesideIt) {
    struct Case {
        std::string output;
        std::optional<uint64_t> length;
    };
    // Two equal lengths count as one, two different ones as none. Transfer-Encoding cancels the
    // length whichever of the two comes first, and a line behind the blank line is no field.
    const Case cases[] = {
        {"Content-Length: 4\r\n\r\nbody", 4},
        {"content-length:4\n\n", 4},
        {"Content-Length: 4\r\nContent-Length: 4\r\n\r\n", 4},
        {"Content-Length: 4\r\nContent-Length: 5\r\n\r\n", std::nullopt},
        {"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt},
        {"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n", std::nullopt},
        {"Content-Length: four\r\n\r\n", std::nullopt},
        {"Content-Length: -4\r\n\r\n", std::nullopt},
        {"X: y\r\n\r\nContent-Length: 4\r\n", std::nullopt},
    };
    // The optional is compared as a whole, which tells a missing length from a length of 0.
    for (const Case& c : cases) EXPECT_EQ(PlanCgiHead(c.output).bodyLength, c.length) << c.output;
}

TEST(CgiHead, ABareCrBreaksTheHead) {
    for (const char* output : {"Location: http://x/\r\r\n\r\r\n", "Status: 200\r\r\nA: b\r\r\n\r\r\nx\r\n\r\n",
                               "HTTP/1.0 200 OK\rA: b\r\rbody", "A: b\rc\n\n"}) {
        // Neither a good Status field nor a proper blank line further on saves such a head: the
        // status is 500 in each case.
        const CgiHeadPlan plan = PlanCgiHead(output);
        EXPECT_TRUE(plan.broken) << output;
        EXPECT_EQ(plan.status, 500) << output;
    }
    // The check ends with the head, so a bare CR in the body does no harm.
    EXPECT_FALSE(PlanCgiHead("A: b\r\n\r\nx\ry").broken);
}
