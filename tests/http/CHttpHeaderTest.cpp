/*
 * Tests the request head parser: bytes are fed in, in one or more pieces, until the head is
 * complete, and then the request line, the fields and the body can be read. Many tests are tables
 * of raw heads with the expected reading, and among them stand heads that count as complete yet
 * malformed, which the server must be able to tell apart. Later tests change fields, build the
 * request again for sending on, and use one object for several requests. Field names are passed
 * with their colon throughout.
 */
#include "http/CHttpHeader.h"

#include "foundation/StringHelpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Passes the length explicitly, so a zero byte in the text reaches the parser. The result says
// whether the head is complete.
bool Feed(CHttpHeader& header, const std::string& bytes) { return header.Parse(bytes.data(), bytes.size()); }

// The body is taken by pointer and length, since it may hold zero bytes.
std::string BodyOf(const CHttpHeader& header) { return std::string(header.GetBody(), header.GetBodyLength()); }

} // namespace

TEST(CHttpHeader, CompletesOnlyWithATerminatorEvenWhenSplitInsideIt) {
    CHttpHeader header;
    // The terminator is split after its third byte. Until the last byte arrives nothing of the
    // request line is given out, so the method is still empty.
    EXPECT_FALSE(Feed(header, "GET / HTTP/1.1\r\n\r"));
    EXPECT_FALSE(header.IsComplete());
    EXPECT_STREQ(header.GetMethod(), "");
    EXPECT_TRUE(Feed(header, "\n"));
    EXPECT_STREQ(header.GetMethod(), "GET");
    EXPECT_EQ(header.version, 11);
}

TEST(CHttpHeader, TerminatorsAndMalformedHeads) {
    // complete is what Parse returns and malformed is asked separately: a malformed head is
    // complete too, so that it can be answered at once, and its method can still be read.
    struct Case {
        std::string head;
        bool complete;
        const char* method;
        bool malformed;
    };
    const Case cases[] = {
        {"GET /a HTTP/1.0\n\n", true, "GET", false},
        // The first empty line ends the head, a bare LF as CR LF: what
        // follows it is no field.
        {"GET /a HTTP/1.0\n\nX: y\r\n\r\n", true, "GET", false},
        {"GET /a HTTP/1.0\n\r\nX: y\r\n\r\n", true, "GET", false},
        // An empty line first is a complete, empty head.
        {"\r\n\r\nGET /a HTTP/1.0\r\n\r\n", true, "", false},
        {"GET /a HTTP/1.0\r\nX: y\r\n", false, "", false},
        // A zero byte before the head's end makes it complete and malformed
        // at once, whether a terminator follows or not; one in the body is the body's.
        {"GET /a\0 HTTP/1.0\r\n\r\n"s, true, "GET", true},
        {"GET /a HTTP/1.1\r\nX: a\0b\r\n"s, true, "GET", true},
        {"GET /a HTTP/1.1\r\n\0"s, true, "GET", true},
        {"POST /a HTTP/1.1\r\nContent-Length: 1\r\n\r\n\0"s, true, "POST", false},
        // Two Host fields, however spelled: readers would pick different sites.
        {"GET /a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", true, "GET", true},
        {"GET /a HTTP/1.1\r\nHost: a\r\nX: y\r\nhOST:a\r\n\r\n", true, "GET", true},
        {"GET /a HTTP/1.1\r\nHost: a\r\nX-Host: b\r\n\r\n", true, "GET", false},
        {"   \r\n\r\n", true, "", false},
        {"GET\r\n\r\n", true, "GET", false},
        {"\x01\xFF\x80 \r\n\r\n", true, "\x01\xFF\x80", false},
        // A CR that ends no line.
        {"GET /a HTTP/1.1\rX: y\r\n\r\n", true, "GET", true},
        {"GET /a HTTP/1.1\r\nX: y\rHost: z\r\n\r\n", true, "GET", true},
    };
    // Each case gets a header of its own, because a head that is complete ignores further heads.
    for (const Case& c : cases) {
        CHttpHeader header;
        EXPECT_EQ(Feed(header, c.head), c.complete) << c.head;
        EXPECT_STREQ(header.GetMethod(), c.method) << c.head;
        EXPECT_EQ(header.IsMalformed(), c.malformed) << c.head;
    }
    // A zero byte that comes in a later piece ends the wait too.
    CHttpHeader pieces;
    // The first piece ends inside a field's value, so the head is still open when the zero byte
    // comes.
    EXPECT_FALSE(Feed(pieces, "GET /a HTTP/1.1\r\nX: "));
    EXPECT_TRUE(Feed(pieces, "\0"s));
    EXPECT_TRUE(pieces.IsMalformed());
    // A single blank line before the request line vanishes.
    CHttpHeader leading;
    ASSERT_TRUE(Feed(leading, "\nGET /a HTTP/1.0\r\n\r\n"));
    EXPECT_STREQ(leading.GetMethod(), "GET");
    EXPECT_FALSE(leading.IsMalformed());
}

TEST(CHttpHeader, ABareLfHeadEndsBeforeABodyThatHoldsCrLfLines) {
    // The bodies hold empty lines of their own. A parser that searched for CR LF CR LF first, and
    // for a bare LF only after that, would put the head's end inside the body.
    const struct {
        std::string head;
        std::string body;
    } cases[] = {
        {"POST /a HTTP/1.0\nContent-Length: 8\n\n", "\r\n\r\nabcd"},
        {"POST /a HTTP/1.0\r\nContent-Length: 8\n\r\n", "x\n\nabcd"},
        {"POST /a HTTP/1.0\nContent-Length: 8\r\n\n", "\r\n\r\nabcd"},
    };
    for (const auto& c : cases) {
        CHttpHeader header;
        ASSERT_TRUE(Feed(header, c.head + c.body)) << c.head;
        EXPECT_FALSE(header.IsMalformed()) << c.head;
        // The head's length includes the empty line that ends it.
        EXPECT_EQ(header.GetHeadLength(), c.head.size()) << c.head;
        // The second body has only seven of the eight bytes announced: GetContentLength reports
        // the field, GetBodyLength what has arrived.
        EXPECT_EQ(std::string(header.GetBody(), header.GetBodyLength()), c.body) << c.head;
        EXPECT_EQ(header.GetContentLength(), 8) << c.head;
    }
}

TEST(CHttpHeader, AnHttp11RequestLacksItsHostWithoutAHostField) {
    // Only the field counts. A host in the URL doesn't replace it, an empty Host field satisfies
    // it, and versions below 1.1 and RTSP requests don't need one.
    const struct {
        const char* head;
        bool lacks;
    } cases[] = {
        {"GET /a HTTP/1.1\r\n\r\n", true},
        {"GET http://h/a HTTP/1.1\r\n\r\n", true},
        {"GET /a HTTP/1.1\r\nX-Host: h\r\n\r\n", true},
        {"GET /a HTTP/1.1\r\nhost: h\r\n\r\n", false},
        {"GET /a HTTP/1.1\r\nHost:\r\n\r\n", false},
        {"GET /a HTTP/1.0\r\n\r\n", false},
        {"GET /a\r\n\r\n", false},
        {"DESCRIBE rtsp://h/a RTSP/1.0\r\nCSeq: 1\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        CHttpHeader header;
        ASSERT_TRUE(Feed(header, c.head)) << c.head;
        EXPECT_EQ(header.LacksHost(), c.lacks) << c.head;
    }
}

TEST(CHttpHeader, SplitsTheUrlIntoItsParts) {
    struct Case {
        const char* line;
        const char* scheme;
        const char* userInfo;
        const char* hostAndPort;
        const char* path;
        const char* pathInfo;
        const char* query;
        int version;
    };
    // The scheme is given in upper case, the host as written. Path info starts at the slash after
    // a path part with a dot, but a lone closing slash, as in "/dir.d/", stays with the path. The
    // query starts at the first question mark and may hold more of them. A request without a
    // version counts as 9, "HTTP/2" as 20, and of "1.19" only the first minor digit is used,
    // giving 11.
    const Case cases[] = {
        {"GET http://Host:81/a.cgi/x/y?q=1 HTTP/1.0", "HTTP", "", "Host:81", "/a.cgi", "/x/y", "q=1", 10},
        {"GET http://joe:pw@Host:81/a.cgi/x/y?q=1 HTTP/1.0", "HTTP", "joe:pw", "Host:81", "/a.cgi", "/x/y", "q=1",
         10},
        {"CONNECT example:443 HTTP/1.0", "", "", "example:443", "", "", "", 10},
        {"GET /cgi-bin/x.cgi/extra HTTP/1.1", "", "", "", "/cgi-bin/x.cgi", "/extra", "", 11},
        {"GET /dir.d/ HTTP/1.1", "", "", "", "/dir.d/", "", "", 11},
        {"GET /a?b?c HTTP/1.1", "", "", "", "/a", "", "b?c", 11},
        {"GET /x", "", "", "", "/x", "", "", 9},
        {"get /x http/1.1", "", "", "", "/x", "", "", 11},
        {"GET /x HTTP/2", "", "", "", "/x", "", "", 20},
        {"GET /x HTTP/1.19", "", "", "", "/x", "", "", 11},
        {"GET  /a   HTTP/1.0", "", "", "", "/a", "", "", 10},
    };
    for (const Case& c : cases) {
        CHttpHeader header;
        ASSERT_TRUE(Feed(header, std::string(c.line) + "\r\n\r\n"));
        EXPECT_EQ(header.GetScheme(), c.scheme) << c.line;
        EXPECT_EQ(header.GetUserInfo(), c.userInfo) << c.line;
        EXPECT_EQ(header.GetHostAndPortText(), c.hostAndPort) << c.line;
        EXPECT_EQ(header.GetPath(), c.path) << c.line;
        EXPECT_EQ(header.GetPathInfo(), c.pathInfo) << c.line;
        EXPECT_EQ(header.GetQuery(), c.query) << c.line;
        EXPECT_EQ(header.version, c.version) << c.line;
    }
}

TEST(CHttpHeader, UrlAndVersionTokens) {
    CHttpHeader header;
    // The first token is the method and the last the version; what lies between them is the URL,
    // blanks included.
    ASSERT_TRUE(Feed(header, "GET /a b c HTTP/1.0\r\n\r\n"));
    std::string url;
    ASSERT_TRUE(header.GetUrl(url));
    EXPECT_EQ(url, "/a b c");
    EXPECT_STREQ(header.GetVersionToken(), "HTTP/1.0");

    CHttpHeader noVersion;
    ASSERT_TRUE(Feed(noVersion, "GET /x\r\n\r\n"));
    // A missing version is shown as a dash instead of an empty text.
    EXPECT_STREQ(noVersion.GetVersionToken(), "-");
    CHttpHeader single;
    ASSERT_TRUE(Feed(single, "GET\r\n\r\n"));
    // With the method alone there is no URL, and GetUrl reports that by its result.
    EXPECT_FALSE(single.GetUrl(url));
    EXPECT_STREQ(single.GetVersionToken(), "-");
}

TEST(CHttpHeader, HostAndPortFromTheUrl) {
    struct Case {
        const char* url;
        bool found;
        const char* host;
        uint16_t port;
    };
    // A port in the URL wins. Without one, ftp and gopher give their usual 21 and 70, while http
    // leaves the caller's 1234 in place, so callers have to set their default first. An empty port
    // gives 0, and 70000 keeps its low 16 bits, 4464. A URL without a host leaves both values
    // alone.
    const Case cases[] = {
        {"http://Host:81/a", true, "Host", 81},   {"ftp://files/pub", true, "files", 21},
        {"gopher://g/", true, "g", 70},           {"http://h/", true, "h", 1234},
        {"http://h:/", true, "h", 0},             {"http://h:70000/", true, "h", 70000 & 0xFFFF},
        {"/local", false, "", 1234},
    };
    for (const Case& c : cases) {
        CHttpHeader header;
        ASSERT_TRUE(Feed(header, std::string("GET ") + c.url + " HTTP/1.0\r\n\r\n"));
        std::string host;
        uint16_t port = 1234;
        EXPECT_EQ(header.GetHostAndPort(host, port), c.found) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
    }
}

// Every spelling of the fields that frame a body or carry a login or a
// cookie: the name ends at the colon, blanks around the value go; what a
// reader could take another way makes the head malformed (answered with 400).
TEST(CHttpHeader, FieldSpellingsAsRfc9112ReadsThem) {
    struct Field {
        const char* name;
        const char* value;
    };
    const Field fields[] = {
        {"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}, {"Authorization", "Basic YTpi"},
        {"Cookie", "s=A"}, {"Proxy-Authorization", "Basic YTpi"}, {"Host", "x.test"},
    };
    struct Spelling {
        const char* format; // %1 the name, %2 the value
        bool malformed;
    };
    // %L and %U stand for the name in lower and upper case. Refused are blanks before the colon,
    // values folded onto a second line, a line that starts with a blank, a bare CR in the value, a
    // missing colon, an empty name and a quote in the name.
    const Spelling spellings[] = {
        {"%1: %2", false},          {"%1:%2", false},          {"%1:\t%2", false},
        {"%1:   %2   ", false},      {"%1:\t %2 \t", false},   {"%L: %2", false},
        {"%U:%2", false},           {"%1 : %2", true},         {"%1\t: %2", true},
        {"%1 :%2", true},           {"%1:\r\n %2", true},      {"%1:\r\n\t%2", true},
        {" %1: %2", true},          {"%1: %2\rX: y", true},    {"%1", true},
        {"%1 %2", true},            {": %2", true},            {"%1\": %2", true},
    };
    for (const Field& field : fields) {
        for (const Spelling& spelling : spellings) {
            std::string line;
            // Expands the format: the switch steps over the percent sign to the letter after it,
            // and the loop then moves past that letter.
            for (const char* c = spelling.format; *c; ++c) {
                if (*c != '%') {
                    line += *c;
                    continue;
                }
                const std::string name = field.name;
                switch (*++c) {
                case '1': line += name; break;
                case '2': line += field.value; break;
                case 'L': line += StrToLower(name); break;
                case 'U': line += StrToUpper(name); break;
                }
            }
            const std::string key = std::string(field.name) + ":";
            CHttpHeader header;
            // The harmless field in front matters: a line that starts with a blank could otherwise
            // not be mistaken for the continuation of an earlier field.
            ASSERT_TRUE(Feed(header, "POST http://h/ HTTP/1.1\r\nX-Before: 1\r\n" + line + "\r\n\r\n")) << line;
            EXPECT_EQ(header.IsMalformed(), spelling.malformed) << line;
            // For a malformed head only the verdict counts; what its fields read as is left open.
            if (spelling.malformed) continue;
            EXPECT_TRUE(header.HasHeader(key.c_str())) << line;
            EXPECT_STREQ(header.GetHeader(key.c_str()), field.value) << line;
        }
    }
}

TEST(CHttpHeader, FieldsKeepTheirOrderNamesAndEmptyValues) {
    CHttpHeader header;
    ASSERT_TRUE(Feed(header, "GET / HTTP/1.0\r\n"
                             "Name:value\r\n"
                             "X:  y \r\n"
                             "Empty:\r\n"
                             "Blank: \t \r\n"
                             "accept: one\r\n"
                             "Accept: two\r\n\r\n"));
    EXPECT_FALSE(header.IsMalformed());
    // GetHeaderField moves the index on by itself and gives names and values in turn, the names
    // with their colon. An empty value comes as an empty text, and only a null pointer ends the
    // walk.
    size_t index = header.GetFirstFieldIndex();
    std::vector<std::string> entries;
    while (const char* entry = header.GetHeaderField(index)) entries.push_back(entry);
    const std::vector<std::string> expected{"Name:", "value", "X:", "y", "Empty:", "", "Blank:", "",
                                            "accept:", "one", "Accept:", "two"};
    EXPECT_EQ(entries, expected);
    // GetHeader gives the first of several equal names, GetHeaderList joins them all with a comma.
    EXPECT_STREQ(header.GetHeader("ACCEPT:"), "one");
    EXPECT_EQ(header.GetHeaderList("Accept:"), "one, two");
    // A missing field reads like an empty one; only HasHeader tells the two apart.
    EXPECT_STREQ(header.GetHeader("Missing:"), "");
    EXPECT_TRUE(header.HasHeader("empty:"));
    EXPECT_FALSE(header.HasHeader("Missing:"));

    // RemoveHeaders takes out both spellings, so the field set next is new and goes to the end.
    header.RemoveHeaders("ACCEPT:");
    header.SetHeader("Accept:", "three");
    std::string out;
    ASSERT_TRUE(header.BuildRequest(out));
    // Rebuilding writes one blank after each colon, whatever the client sent, even before an empty
    // value.
    EXPECT_EQ(out, "GET / HTTP/1.0\r\nName: value\r\nX: y\r\nEmpty: \r\nBlank: \r\nAccept: three\r\n\r\n");
}

TEST(CHttpHeader, OwnServerMarkOnlyInTheExactUserAgentName) {
    CHttpHeader marked;
    // The mark after the bar is recognised and cut off, so readers of the field see only the
    // client's own text.
    ASSERT_TRUE(Feed(marked, "GET / HTTP/1.0\r\nUser-Agent: a|Ixta-Server/2\r\n\r\n"));
    EXPECT_TRUE(marked.IsFromOwnServer());
    EXPECT_STREQ(marked.GetHeader("User-Agent:"), "a");

    CHttpHeader lower;
    // With the name in lower case the mark isn't recognised and stays in the value.
    ASSERT_TRUE(Feed(lower, "GET / HTTP/1.0\r\nuser-agent: a|Ixta-Server\r\n\r\n"));
    EXPECT_FALSE(lower.IsFromOwnServer());
    EXPECT_STREQ(lower.GetHeader("User-Agent:"), "a|Ixta-Server");
}

TEST(CHttpHeader, BodyBytesUpToContentLength) {
    struct Case {
        std::string fields;
        std::string after;
        int64_t contentLength;
        std::string body;
        bool malformed;
    };
    // The body is what arrived, cut at the content length: of eight bytes five are taken for a
    // length of 5, and of two bytes both for a length of 10. When lengths disagree the first one
    // is used and the head is malformed. A negative length cuts nothing, and one too large for 64
    // bits becomes INT64_MAX.
    const Case cases[] = {
        {"Content-Length: 5\r\n", "12345678", 5, "12345", false},
        {"Content-Length: 0\r\n", "123", 0, "", false},
        {"Content-Length: 10\r\n", "12", 10, "12", false},
        {"", "1234", 0, "", false},
        // The same number again, on one line or two, is one length.
        {"Content-Length: 3, 3\r\ncontent-length:003\r\n", "12345", 3, "123", false},
        // Lengths that readers could take differently.
        {"content-length: 3\r\nContent-Length: 8\r\n", "12345678", 3, "123", true},
        {"Content-Length:0\r\nContent-Length: 72\r\n", "12", 0, "", true},
        {"Content-Length: 3, 4\r\n", "1234", 3, "123", true},
        {"Content-Length: -4\r\n", "1234567", -4, "1234567", true},
        {"Content-Length: +4\r\n", "1234", 4, "1234", true},
        {"Content-Length: x\r\n", "12", 0, "", true},
        {"Content-Length: 4x\r\n", "12", 4, "12", true},
        {"Content-Length:\r\n", "12", 0, "", true},
        {"Content-Length: 3,\r\n", "12", 3, "12", true},
        {"Content-Length:\r\nContent-Length: 3\r\n", "12", 0, "", true},
        {"Content-Length: 99999999999999999999\r\n", "ab", INT64_MAX, "ab", true},
    };
    for (const Case& c : cases) {
        CHttpHeader header;
        ASSERT_TRUE(Feed(header, "POST /f HTTP/1.0\r\n" + c.fields + "\r\n" + c.after));
        EXPECT_EQ(header.GetContentLength(), c.contentLength) << c.fields;
        EXPECT_EQ(BodyOf(header), c.body) << c.fields;
        EXPECT_EQ(header.IsMalformed(), c.malformed) << c.fields;
    }
}

TEST(CHttpHeader, CopyBodyOnlyWhenItAllFits) {
    CHttpHeader header;
    ASSERT_TRUE(Feed(header, "POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\nabcd"));
    char small[3] = {};
    // Three bytes of room for a body of four: nothing is copied, not even the part that would fit,
    // and the result is 0.
    EXPECT_EQ(header.CopyBody(small, sizeof small), 0u);
    EXPECT_EQ(small[0], 0);
    char room[4] = {};
    EXPECT_EQ(header.CopyBody(room, sizeof room), 4u);
    EXPECT_EQ(std::string(room, 4), "abcd");
}

TEST(CHttpHeader, SetHeaderReplacesAppendsAndRemoves) {
    CHttpHeader header;
    ASSERT_TRUE(Feed(header, "GET / HTTP/1.0\r\nA: 1\r\nHost: h\r\nB: 2\r\n\r\n"));
    // Replacing keeps the field's place and its spelling from the request, "Host". A null value
    // removes the field, or does nothing if there is none, and an unknown name is added at the
    // end.
    header.SetHeader("host:", "other");
    header.SetHeader("A:", nullptr);
    header.SetHeader("C:", "3");
    header.SetHeader("D:", nullptr);
    std::string out;
    ASSERT_TRUE(header.BuildRequest(out));
    EXPECT_EQ(out, "GET / HTTP/1.0\r\nHost: other\r\nB: 2\r\nC: 3\r\n\r\n");
}

namespace {

// Every known field and its name, as the tests compare them with a search by name.
const std::pair<CHttpHeader::Known, const char*> kKnownFields[] = {
    {CHttpHeader::Known::Host, "Host:"},
    {CHttpHeader::Known::Connection, "Connection:"},
    {CHttpHeader::Known::ContentLength, "Content-Length:"},
    {CHttpHeader::Known::TransferEncoding, "Transfer-Encoding:"},
    {CHttpHeader::Known::IfModifiedSince, "If-Modified-Since:"},
    {CHttpHeader::Known::Authorization, "Authorization:"},
    {CHttpHeader::Known::Referer, "Referer:"},
    {CHttpHeader::Known::UserAgent, "User-Agent:"},
};

// What a request handler reads of a head, as one text to compare.
std::string Reading(CHttpHeader& header) {
    std::string out = std::string(header.GetMethod()) + "|" + std::to_string(header.version) + "|" +
                      header.GetScheme() + "|" + header.GetUserInfo() + "|" + header.GetHostAndPortText() + "|" +
                      header.GetPath() + "|" + header.GetPathInfo() + "|" + header.GetQuery() + "|" +
                      std::to_string(header.GetContentLength()) + "|" + BodyOf(header) + "|" +
                      (header.IsMalformed() ? "malformed" : "") + (header.LacksHost() ? "lacks host" : "") +
                      (header.IsFromOwnServer() ? "own" : "") + "|" + header.GetBytesAfterBody() + "|";
    // Looks each field up both by its constant and by its name. The two ways must agree at any
    // time, so a call of Reading is a check in itself.
    for (const auto& [known, name] : kKnownFields) {
        EXPECT_STREQ(header.GetHeader(known), header.GetHeader(name)) << name;
        EXPECT_EQ(header.HasHeader(known), header.HasHeader(name)) << name;
        out += std::string(name) + header.GetHeader(known) + "|";
    }
    std::string request;
    // The result isn't needed, as the text built is part of the comparison.
    header.BuildRequest(request);
    return out + request;
}

} // namespace

TEST(CHttpHeader, AClearedHeaderReadsTheNextRequestAsANewOneDoes) {
    // Each head leaves something the next must not inherit: URL parts, the own-server mark, known
    // fields, bytes after the body, a malformed verdict. The short ones set little themselves, so
    // a leftover would show in them.
    const char* const heads[] = {
        ("GET http://joe:pw@Host:81/a.cgi/x/y?q=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\nReferer: r\r\n"
         "User-Agent: a|Ixta-Server\r\nAuthorization: Basic x\r\nIf-Modified-Since: d\r\n\r\n"),
        "GET /b HTTP/1.1\r\n\r\n",
        "GET /c\r\n\r\n",
        "POST /d HTTP/1.0\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabcGET /next",
        "GET /e HTTP/1.1\r\nHost:x\r\nhost: y\r\n\r\n",
        "GET /f HTTP/1.1\r\nBad Field: y\r\n\r\n",
        "GET /g HTTP/1.1\r\nHOST: z\r\nuser-agent: b\r\n\r\n",
    };
    CHttpHeader reused;
    for (const char* previous : heads) {
        // Each head follows each other one and also itself, which makes 49 pairs.
        for (const char* head : heads) {
            reused.Clear();
            ASSERT_TRUE(Feed(reused, previous));
            // Fields set by hand after parsing have to go with Clear as well.
            reused.SetHeader("Host:", "set by a filter");
            reused.Clear();
            CHttpHeader fresh;
            ASSERT_TRUE(Feed(fresh, head));
            ASSERT_TRUE(Feed(reused, head));
            EXPECT_EQ(Reading(reused), Reading(fresh)) << previous << " then " << head;
        }
    }
}

TEST(CHttpHeader, KnownFieldsFollowTheFieldsAsTheyChange) {
    CHttpHeader header;
    ASSERT_TRUE(Feed(header, "GET / HTTP/1.1\r\nA: 1\r\nhost: h\r\nUser-Agent: u1\r\nuser-agent: u2\r\n\r\n"));
    EXPECT_STREQ(header.GetHeader(CHttpHeader::Known::UserAgent), "u1");
    // Removing the field in front moves the others up, and the known Host must still be found at
    // its new place.
    header.SetHeader("A:", nullptr);
    EXPECT_STREQ(header.GetHeader(CHttpHeader::Known::Host), "h");
    header.RemoveHeaders("Host:");
    EXPECT_FALSE(header.HasHeader(CHttpHeader::Known::Host));
    EXPECT_TRUE(header.LacksHost());
    header.SetHeader("Host:", "again");
    EXPECT_STREQ(header.GetHeader(CHttpHeader::Known::Host), "again");
    // A null value removes only the first User-Agent, so the second one becomes the known field.
    // RemoveHeaders would have taken both.
    header.SetHeader("User-Agent:", nullptr);
    EXPECT_STREQ(header.GetHeader(CHttpHeader::Known::UserAgent), "u2");
    header.SetHeader("Referer:", "r");
    // Called for the comparisons inside it; the text isn't used.
    Reading(header);
}

TEST(CHttpHeader, BuildRequestJoinsTokensWithSingleBlanks) {
    CHttpHeader header;
    ASSERT_TRUE(Feed(header, "GET  /a   HTTP/1.0\r\nX: y\r\n\r\n"));
    std::string out;
    ASSERT_TRUE(header.BuildRequest(out));
    EXPECT_EQ(out, "GET /a HTTP/1.0\r\nX: y\r\n\r\n");

    CHttpHeader empty;
    // A header that was never fed has no request line to build from.
    EXPECT_FALSE(empty.BuildRequest(out));
}

TEST(CHttpHeader, BuildOriginRequestReducesTheUrlToItsPath) {
    // The scheme, host and port go, the query stays, and a URL without a path becomes "/".
    const std::pair<const char*, const char*> cases[] = {
        {"GET http://host:8080/a/b?c HTTP/1.0", "GET /a/b?c HTTP/1.0\r\n\r\n"},
        {"GET http://host HTTP/1.0", "GET / HTTP/1.0\r\n\r\n"},
        {"GET http://host/ HTTP/1.0", "GET / HTTP/1.0\r\n\r\n"},
    };
    for (const auto& [line, expected] : cases) {
        CHttpHeader header;
        ASSERT_TRUE(Feed(header, std::string(line) + "\r\n\r\n"));
        std::string out;
        ASSERT_TRUE(header.BuildOriginRequest(out)) << line;
        EXPECT_EQ(out, expected) << line;
    }
    CHttpHeader noHost;
    ASSERT_TRUE(Feed(noHost, "CONNECT example:443 HTTP/1.0\r\n\r\n"));
    std::string out;
    EXPECT_FALSE(noHost.BuildOriginRequest(out));
    // On failure the output already holds the method, so a caller must look at the result before
    // using the text.
    EXPECT_EQ(out, "CONNECT ");
}

TEST(CHttpHeader, ResetKeepsTheVersionOnly) {
    CHttpHeader header;
    ASSERT_TRUE(Feed(header, "GET /a?q HTTP/1.1\r\nUser-Agent: x|Ixta-Server\r\nContent-Length: 2\r\n\r\nab"));
    // A field set by hand is included, so that Reset has to drop more than what was parsed.
    header.SetHeader("New:", "v");
    header.Reset();
    // The version outlives Reset, so an answer can still be written in it. Clear, in contrast,
    // leaves the object like a new one.
    EXPECT_EQ(header.version, 11);
    EXPECT_STREQ(header.GetMethod(), "");
    EXPECT_EQ(header.GetPath(), "");
    EXPECT_EQ(header.GetQuery(), "");
    EXPECT_EQ(header.GetContentLength(), 0);
    EXPECT_EQ(header.GetBodyLength(), 0u);
    EXPECT_FALSE(header.IsFromOwnServer());
    EXPECT_STREQ(header.GetHeader("New:"), "");
    // After Reset the object takes a new head; without it the old one would stay.
    EXPECT_TRUE(Feed(header, "HEAD /b HTTP/1.0\r\n\r\n"));
    EXPECT_STREQ(header.GetMethod(), "HEAD");
}

TEST(CHttpHeader, FeedingACompleteHeadKeepsIt) {
    CHttpHeader header;
    ASSERT_TRUE(Feed(header, "GET /a HTTP/1.0\r\nX: 1\r\n\r\n"));
    // Parse says true because the first head is complete, not because it took the second. Reset or
    // Clear has to come between two requests.
    EXPECT_TRUE(Feed(header, "GET /b HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(header.GetPath(), "/a");
    EXPECT_STREQ(header.GetHeader("X:"), "1");
}
