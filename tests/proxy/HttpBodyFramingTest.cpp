/*
 * Checks where HttpBodyFraming finds the end of an HTTP message body, whether given by chunks, a
 * length or the connection's close. The framing is settled first, by Start directly or from a head
 * through FrameResponse or FrameRequest, and Consume then reports how many of the offered bytes
 * belong to the body until Done or Failed. Answers are read with some leniency, for instance with
 * bare LF chunk lines, while requests that two readers could frame differently are refused. Feed,
 * FramedRequest and FramingLines carry the repeated steps for the tests.
 */
#include "http/CHttpHeader.h"
#include "proxy/HttpBodyFraming.h"

#include <gtest/gtest.h>

namespace {

using Kind = HttpBodyFraming::Kind;

// Feeds the bytes in pieces of `piece` bytes; answers how many belonged to the body.
size_t Feed(HttpBodyFraming& framing, const std::string& bytes, size_t piece, std::string* payload = nullptr) {
    size_t body = 0;
    // Done and Failed are asked before each piece, so nothing more is offered once the body has
    // ended or broken.
    for (size_t offset = 0; offset < bytes.size() && !framing.Done() && !framing.Failed(); offset += piece) {
        const std::string part = bytes.substr(offset, piece);
        const size_t taken = framing.Consume(part.data(), part.size(), payload);
        body += taken;
        // Taking less than offered means that the body ended or failed inside this piece. The rest
        // isn't body, and going on would skip over it.
        if (taken < part.size()) break;
    }
    return body;
}

TEST(HttpBodyFraming, ChunkedBodiesEndWhereTheirLastChunkAndTrailerEndInAnyPieces) {
    struct Case {
        const char* name;
        std::string body;
        std::string data;
    };
    // A chunk size is hexadecimal, so "A" stands for ten bytes. In the last row the six data bytes
    // are "0\r\n\r\n\r", which begin like the end of a body; the single LF after them ends the
    // chunk's data, and the real last chunk comes behind it.
    const Case cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"upper-case hex and an extension", "A;name=value\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"trailer fields", "3\r\nabc\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n", "abc"},
        {"bare line feeds", "2\nhi\n0\n\n", "hi"},
        {"data holding a line end and zero", "6\r\n0\r\n\r\n\r\n0\r\n\r\n", "0\r\n\r\n\r"},
    };
    // A following request on the same connection, whose bytes must be left uncounted.
    const std::string next = "GET http://next/ HTTP/1.1\r\n\r\n";
    for (const Case& c : cases) {
        // One byte at a time puts a cut at every place in the body, three put it at other places
        // in each row, and 4096 offers everything in one call.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
            HttpBodyFraming framing;
            framing.Start(Kind::Chunked);
            std::string data;
            EXPECT_EQ(Feed(framing, c.body + next, piece, &data), c.body.size()) << c.name << " in pieces of " << piece;
            // Only chunk contents reach the payload; size lines, extensions and trailer fields
            // count as body but are not passed on.
            EXPECT_EQ(data, c.data) << c.name << " in pieces of " << piece;
            EXPECT_TRUE(framing.Done()) << c.name;
            EXPECT_FALSE(framing.Failed()) << c.name;
        }
    }
}

TEST(HttpBodyFraming, BrokenChunkFramingFails) {
    // The fourth row has 19 hex digits, which make 2^72, more than 64 bits can hold. The 5,000
    // digits without a line end have to fail, or the reader would go on waiting for the end of a
    // size line.
    const std::string cases[] = {
        "zz\r\nhello\r\n",                      // no hex size
        "5\r\nhelloXX0\r\n\r\n",                 // data longer than its size
        std::string(5000, '1'),                  // a size line without end
        "1000000000000000000\r\n",               // a size beyond any body
        "\r\n",                                  // an empty size line
    };
    for (const std::string& body : cases) {
        HttpBodyFraming framing;
        framing.Start(Kind::Chunked);
        Feed(framing, body, 4096);
        EXPECT_TRUE(framing.Failed()) << body.substr(0, 40);
        // A broken body must not look like a complete one, so both states are checked.
        EXPECT_FALSE(framing.Done());
    }
}

// An answer's chunk lines may end in LF alone, but a CR with anything else
// behind it fails the body there, in any pieces: a reader that ends lines at
// a lone CR would take the bytes behind it for the body's end and the answer
// to its next request. Nothing behind the lone CR counts as body.
TEST(HttpBodyFraming, AnswerChunkLinesWithALoneCrFailBeforeWhatFollowsIt) {
    // A complete answer that a reader ending the body at the lone CR would take for the next one.
    const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!";
    const std::string cases[] = {
        "5\r\nhello\r\n0\r\n\r\r\n" + forged,           // CR CR LF ending the trailer
        "3\r\nabc\r\n0\r\nX-T: a\rX-U: b\r\n\r\n",        // a lone CR inside a trailer field
        "5;a=b\rc\r\nhello\r\n0\r\n\r\n",                  // a lone CR in a size line's extension
        "5\r\nhello\r\n0\r\r\n\r\n" + forged,             // the last size line ending CR CR LF
        "5\r\nhello\r\r\n0\r\n\r\n",                     // a chunk's data end
        "0\n\r" + forged,                                  // LF-only lines, then a lone CR
    };
    for (const std::string& body : cases) {
        // Index of the first CR whose next byte is not LF. In the first row that is 13, the first
        // CR of the CR CR LF, so at most 14 bytes may count as body there.
        const size_t loneCr = [&] {
            for (size_t i = 0; i + 1 < body.size(); ++i)
                if (body[i] == '\r' && body[i + 1] != '\n') return i;
            return body.size();
        }();
        for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
            HttpBodyFraming framing;
            framing.Start(Kind::Chunked);
            const size_t taken = Feed(framing, body, piece);
            EXPECT_TRUE(framing.Failed()) << body << " in pieces of " << piece;
            EXPECT_FALSE(framing.Done()) << body;
            // The CR itself may be counted: in one-byte pieces it is taken before the byte behind
            // it is known.
            EXPECT_LE(taken, loneCr + 1) << body << " in pieces of " << piece;
        }
    }
}

TEST(HttpBodyFraming, LengthBodiesStopAtTheirLength) {
    HttpBodyFraming framing;
    framing.Start(Kind::Length, 10);
    EXPECT_EQ(framing.Consume("12345", 5), 5u);
    EXPECT_FALSE(framing.Done());
    // Ten bytes are offered but just five are missing, so "GET /" is left for the caller.
    EXPECT_EQ(framing.Consume("67890GET /", 10), 5u);
    EXPECT_TRUE(framing.Done());
}

TEST(HttpBodyFraming, ResponsesAreFramedByStatusMethodAndFields) {
    struct Case {
        const char* head;
        int32_t status;
        const char* method;
        // False where the head gives no usable length: two different values, a minus sign or a
        // trailing letter.
        bool framed;
        Kind kind;
    };
    // Status and method come first: HEAD, 100, 204 and 304 have no body whatever length is named.
    // Then chunked as the last coding outweighs Content-Length, and another coding alone lasts
    // until the connection closes, as does a head with neither field. A repeated length passes if
    // its values agree.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 200, "GET", true, Kind::Length},
        {"HTTP/1.1 200 OK\r\ncontent-length:0\r\n\r\n", 200, "GET", true, Kind::None},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 200, "HEAD", true, Kind::None},
        {"HTTP/1.1 204 No Content\r\n\r\n", 204, "GET", true, Kind::None},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", 304, "GET", true, Kind::None},
        {"HTTP/1.1 100 Continue\r\n\r\n", 100, "POST", true, Kind::None},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n", 200, "GET", true,
         Kind::Chunked},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 200, "GET", true, Kind::UntilClose},
        {"HTTP/1.0 200 OK\r\n\r\n", 200, "GET", true, Kind::UntilClose},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 200, "GET", true, Kind::Length},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 200, "GET", false, Kind::None},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 200, "GET", false, Kind::None},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", 200, "GET", false, Kind::None},
    };
    for (const Case& c : cases) {
        HttpBodyFraming framing;
        EXPECT_EQ(framing.FrameResponse(c.head, c.status, c.method), c.framed) << c.head;
        // After a refusal the kind has no meaning, so the table's value is just a filler there.
        if (c.framed) {
            EXPECT_EQ(framing.GetKind(), c.kind) << c.head;
        }
    }
}

// A request with those fields and bytes behind its head, read and framed as
// the proxy does; what FrameRequest answers.
struct FramedRequest {
    // Each line in fields has to bring its own CR LF, as the constructor adds only the blank line
    // that ends the head.
    FramedRequest(const char* version, const std::string& fields, const std::string& behind)
        : text(std::string("POST http://h/ ") + version + "\r\nHost: h\r\n" + fields + "\r\n" + behind) {
        // EXPECT rather than ASSERT: the fatal form returns from the function with a value, which
        // a constructor doesn't allow.
        EXPECT_TRUE(header.Parse(text.data(), text.size())) << text;
        framed = framing.FrameRequest(header, bodyStart, after);
    }

    std::string text;
    CHttpHeader header;
    HttpBodyFraming framing;
    // The bytes behind the head are split here: bodyStart takes those of this request's body as
    // received, chunk lines included, and after takes what follows the body.
    std::string bodyStart, after;
    bool framed = false;
};

// The framing fields of a head as the proxy forwards it, one line each.
std::string FramingLines(const CHttpHeader& header) {
    std::string out;
    header.BuildOriginRequest(out);
    std::string lines;
    // Walks the built head line by line up to its last CR LF; adding two steps over the line end
    // just found.
    for (size_t start = 0, end; (end = out.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = out.substr(start, end - start);
        // rfind at position 0 tests for a prefix. The names are compared in this exact spelling,
        // so a field is listed only if the head is built with it, however the client wrote it. A
        // field sent on twice would show as two entries.
        if (line.rfind("Content-Length:", 0) == 0 || line.rfind("Transfer-Encoding:", 0) == 0) lines += line + "|";
    }
    return lines;
}

TEST(HttpBodyFraming, RequestsAreFramedOneWayAndSentOnWithThatFramingAlone) {
    struct Case {
        const char* version;
        std::string fields;
        std::string behind; // the bytes behind the head
        // None is reported for a length of 0 as well as for no length at all, though only the
        // first sends a Content-Length on.
        Kind kind;
        std::string bodyStart;
        std::string after;
        std::string forwarded; // the framing fields sent on
    };
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    // The framing is sent on in one plain form: "004, 4" or two equal lines become a single
    // "Content-Length: 4", and a coding list spread over two lines is joined to "gzip, CHUNKED"
    // with its case kept. Bodies may still be incomplete, as with "ab" for a length of 4:
    // bodyStart then holds what has arrived and after stays empty.
    const Case cases[] = {
        {"HTTP/1.1", "Content-Length: 4\r\n", "abcdGET /next", Kind::Length, "abcd", "GET /next",
         "Content-Length: 4|"},
        {"HTTP/1.0", "Content-Length: 4\r\ncontent-length:4\r\n", "abcd", Kind::Length, "abcd", "",
         "Content-Length: 4|"},
        {"HTTP/1.1", "Content-Length: 004, 4\r\n", "ab", Kind::Length, "ab", "", "Content-Length: 4|"},
        {"HTTP/1.1", "Content-Length: 0\r\n", "GET /next", Kind::None, "", "GET /next", "Content-Length: 0|"},
        {"HTTP/1.1", "", "GET /next", Kind::None, "", "GET /next", ""},
        {"HTTP/1.1", "Transfer-Encoding: chunked\r\n", chunks + "NEXT", Kind::Chunked, chunks, "NEXT",
         "Transfer-Encoding: chunked|"},
        {"HTTP/1.1", "Transfer-Encoding:chunked\r\n", "5\r\nhel", Kind::Chunked, "5\r\nhel", "",
         "Transfer-Encoding: chunked|"},
        {"HTTP/1.1", "Transfer-Encoding: gzip,\r\nTransfer-Encoding:\tCHUNKED\r\n", chunks, Kind::Chunked,
         chunks, "", "Transfer-Encoding: gzip, CHUNKED|"},
        {"HTTP/1.1", "Transfer-Encoding: chunked\r\n", "5;a=\"b\"\t\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n",
         Kind::Chunked, "5;a=\"b\"\t\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", "", "Transfer-Encoding: chunked|"},
    };
    for (const Case& c : cases) {
        FramedRequest request(c.version, c.fields, c.behind);
        // ASSERT, as the checks below have no meaning for a refused request.
        ASSERT_TRUE(request.framed) << request.text;
        EXPECT_EQ(request.framing.GetKind(), c.kind) << request.text;
        EXPECT_EQ(request.bodyStart, c.bodyStart) << request.text;
        EXPECT_EQ(request.after, c.after) << request.text;
        EXPECT_EQ(FramingLines(request.header), c.forwarded) << request.text;
    }
}

TEST(HttpBodyFraming, RequestsThatReadersCouldFrameDifferentlyAreRefused) {
    // Well-formed chunks, so that in the rows using them the head alone causes the refusal.
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    struct Refused {
        const char* version;
        std::string fields;
        // Chunk faults need bytes here, as FrameRequest also checks the chunk lines that came
        // along with the head.
        std::string behind;
    };
    // An answer with both Transfer-Encoding and Content-Length is accepted, a request isn't:
    // whoever reads it next might go by the other field and look for the next request at another
    // place. Bare LF line ends, which pass in an answer, are errors here too. The 19-digit length
    // would fit in a signed 64-bit integer and is refused all the same.
    const Refused refused[] = {
        // Framed two ways, or in a way another reader may not share.
        {"HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", chunks},
        {"HTTP/1.1", "Transfer-Encoding:chunked\r\nContent-Length: 4\r\n", chunks},
        {"HTTP/1.1", "Transfer-Encoding: gzip\r\n", "abc"},
        {"HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n", chunks},
        {"HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", chunks},
        {"HTTP/1.1", "Transfer-Encoding:\r\n", chunks},
        {"HTTP/1.0", "Transfer-Encoding: chunked\r\n", chunks},
        {"HTTP/1.1", "Content-Length:0\r\nContent-Length: 72\r\n", "GET /smuggled"},
        {"HTTP/1.1", "Content-Length: 4, 5\r\n", "abcde"},
        {"HTTP/1.1", "Content-Length: -1\r\n", ""},
        {"HTTP/1.1", "Content-Length: 1234567890123456789\r\n", ""},
        // Chunk lines as only a lenient reader takes them.
        {"HTTP/1.1", "Transfer-Encoding: chunked\r\n", "5 \r\nhello\r\n0\r\n\r\n"},
        {"HTTP/1.1", "Transfer-Encoding: chunked\r\n", " 5\r\nhello\r\n0\r\n\r\n"},
        {"HTTP/1.1", "Transfer-Encoding: chunked\r\n", "5\nhello\n0\n\n"},
        {"HTTP/1.1", "Transfer-Encoding: chunked\r\n", "5\r\nhello\n0\r\n\r\n"},
        {"HTTP/1.1", "Transfer-Encoding: chunked\r\n", "5;x\ry\r\nhello\r\n0\r\n\r\n"},
        {"HTTP/1.1", "Transfer-Encoding: chunked\r\n", "0x5\r\nhello\r\n0\r\n\r\n"},
        {"HTTP/1.1", "Transfer-Encoding: chunked\r\n", "0\r\n folded: trailer\r\n\r\n"},
        {"HTTP/1.1", "Transfer-Encoding: chunked\r\n", "0\r\nno colon\r\n\r\n"},
    };
    for (const Refused& c : refused) {
        FramedRequest request(c.version, c.fields, c.behind);
        EXPECT_FALSE(request.framed) << request.text;
    }
}

TEST(HttpBodyFraming, ConnectionCloseIsReadFromTheResponseHead) {
    // An HTTP/1.1 connection stays open unless the head says close, an HTTP/1.0 one closes unless
    // it says keep-alive. The letter case of "Close" doesn't matter.
    EXPECT_TRUE(HttpBodyFraming::ResponseCloses("HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n"));
    EXPECT_FALSE(HttpBodyFraming::ResponseCloses("HTTP/1.1 200 OK\r\n\r\n"));
    EXPECT_TRUE(HttpBodyFraming::ResponseCloses("HTTP/1.0 200 OK\r\n\r\n"));
    EXPECT_FALSE(HttpBodyFraming::ResponseCloses("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n"));
    // Transfer-Encoding before HTTP/1.1: the framing can't be trusted, the connection ends after it.
    const struct {
        const char* head;
        // An unreadable version such as "x.y" counts as older than 1.1, and a blank before the
        // colon doesn't hide the field.
        bool faulty;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n", true},
        {"HTTP/1.0 200 OK\r\ntransfer-encoding : gzip, chunked\r\nContent-Length: 3\r\n\r\n", true},
        {"HTTP/0.9 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"HTTP/x.y 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"HTTP/2.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\n", false},
    };
    // Each row expects one value from both calls: faulty framing closes the connection even
    // against "keep-alive", and the other rows hold nothing that would close it.
    for (const auto& c : cases) {
        EXPECT_EQ(HttpBodyFraming::FramingIsFaulty(c.head), c.faulty) << c.head;
        EXPECT_EQ(HttpBodyFraming::ResponseCloses(c.head), c.faulty) << c.head;
    }
    EXPECT_EQ(HttpBodyFraming::ReadStatus("HTTP/1.1 404 Not Found\r\n"), 404);
    // A status line that doesn't begin with "HTTP/" yields -1, though it carries a 200.
    EXPECT_EQ(HttpBodyFraming::ReadStatus("ICY 200 OK\r\n"), -1);
}

} // namespace
