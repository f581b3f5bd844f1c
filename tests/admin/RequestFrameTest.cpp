// The request frame: parameters, the body, the head, refusals and the
// dispatch to the renderer and the form engine.
#include "FakeHost.h"

#include "admin/AdminText.h"

namespace {

class RequestFrameTest : public AdminFolder {};

TEST_F(RequestFrameTest, ParsesParameters) {
    const struct {
        const char* text;
        const char* name;
        const char* value;
    } cases[] = {
        {"a=1&a=2", "a", "12"},                        // repeats accumulate
        {"\"x=1&2\"&y=3", "x", "1&2"},                 // a quoted segment keeps its '&'
        {"\"x=1&2\"&y=3", "y", "3"},
        {"v=%4a%4A+b", "v", "JJ b"},                   // %-codes either case, '+' a blank
        {"&&a=1&&", "a", "1"},                         // empty segments skipped
        {"a=1&noequals&b=2", "b", "2"},
        {"a=x%00y", "a", "x"},                         // a NUL ends the value
        {"k=a=b", "k", "a=b"},                         // split at the first '='
        {"\"open=rest&z=1", "open", "rest&z=1"},       // an unclosed quote takes the rest
    };
    for (const auto& c : cases) {
        // Each case needs a request of its own. Values accumulate within a request, so a shared
        // one would answer "33" for y, which both quoted cases set to 3.
        FakeHost host;
        CAdminRequest request(&host.Block());
        request.ParseParams(c.text);
        EXPECT_EQ(request.GetParam(c.name), c.value) << c.text;
    }
}

TEST_F(RequestFrameTest, GetParamReportsAbsenceAndSetParamAppends) {
    FakeHost host;
    CAdminRequest request(&host.Block());
    request.ParseParams("e=");
    // Starts true so that the lookup of "missing" has to write false. Each later lookup also finds
    // the opposite of its expected value in the flag.
    bool found = true;
    EXPECT_EQ(request.GetParam("missing", &found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(request.GetParam("e", &found), "");
    EXPECT_TRUE(found);
    request.GetParam("", &found);
    EXPECT_FALSE(found);
    request.SetParam("edit", "1");
    request.SetParam("edit", "2");
    EXPECT_EQ(request.GetParam("edit"), "12");
}

TEST_F(RequestFrameTest, TrailingBlanksAndLineEndsAreNoPartOfTheLastValue) {
    FakeHost host;
    host.query = "a=1&b=x  \r\n";
    CAdminRequest request(&host.Block());
    ASSERT_EQ(request.ReadRequest(), win::HSE_STATUS_SUCCESS);
    EXPECT_EQ(request.GetParam("b"), "x");
}

TEST_F(RequestFrameTest, PostBodySplitBetweenBlockAndReadsIsReadWhole) {
    FakeHost host;
    // The block carries the first 9 of 27 bytes, "first=1&s", and the two reads bring 7 and 11
    // more. The cuts fall inside the name "second" and inside its value "22", so the pieces have
    // to be joined before they are parsed.
    host.Post("first=1&second=22&third=333", 9);
    host.reads = {"econd=2", "2&third=333"};
    CAdminRequest request(&host.Block());
    ASSERT_EQ(request.ReadRequest(), win::HSE_STATUS_SUCCESS);
    EXPECT_EQ(request.GetParam("first"), "1");
    EXPECT_EQ(request.GetParam("second"), "22");
    EXPECT_EQ(request.GetParam("third"), "333");
}

TEST_F(RequestFrameTest, ShortBodyEndsAtTheFirstEmptyRead) {
    FakeHost host;
    host.Post("a=1&b=2", 3);
    host.reads.clear();
    // Announces 50 bytes while 3 are at hand and no read will bring more. Reading has to stop at
    // the empty read, not wait for the announced length, and what did arrive is still parsed.
    host.total = 50;
    CAdminRequest request(&host.Block());
    ASSERT_EQ(request.ReadRequest(), win::HSE_STATUS_SUCCESS);
    EXPECT_EQ(request.GetParam("a"), "1");
    EXPECT_FALSE(host.statuses.size());
}

TEST_F(RequestFrameTest, RefusedRequestsGetTheBadRequestPage) {
    const struct {
        const char* name;
        const char* method;
        uint32_t total;
        bool readFails;
    } cases[] = {
        {"other method", "PUT", 0, false},
        {"failed read", "POST", 10, true},
        {"body over 1 MB", "POST", CAdminRequest::kMaxBody + 1, false},
        {"wrapping length", "POST", UINT32_MAX, false},
    };
    // Each row fails for one reason: PUT announces no body, the failing read stays well under the
    // limit, and the last two announce too much, one by a single byte, the other so large that
    // adding 1 in 32 bits gives 0.
    for (const auto& c : cases) {
        FakeHost host;
        host.method = c.method;
        host.total = c.total;
        host.readFails = c.readFails;
        EXPECT_EQ(host.Run(), win::HSE_STATUS_ERROR) << c.name;
        ASSERT_EQ(host.statuses.size(), 1u) << c.name;
        EXPECT_EQ(host.statuses[0], "400 Bad request");
        EXPECT_EQ(host.body, "<html><head><title>Error</title></head><body>Error</body></html>");
    }
}

TEST_F(RequestFrameTest, OnlyTheFirstHeadGoesOut) {
    FakeHost host;
    CAdminRequest request(&host.Block());
    request.SendHeader("200 OK");
    // Both parts of this call are dropped, the status and the extra header line.
    request.SendHeader("401 Authorisation requierd", "X: y\r\n\r\n");
    ASSERT_EQ(host.statuses.size(), 1u);
    EXPECT_EQ(host.statuses[0], "200 OK");
    EXPECT_EQ(host.head, "Content-Type: text/html; charset=iso-8859-1\r\nConnection: close\r\n\r\n");
}

TEST_F(RequestFrameTest, UnsafePageNamesGetThePageNotFoundPage) {
    Put("admin/secret.htm", "secret");
    for (const char* page : {"../admin/secret", "admin/../secret", "/etc/passwd", "admin\\secret", "./secret",
                             "admin//secret"}) {
        FakeHost host;
        host.query = std::string("load=") + page;
        EXPECT_EQ(host.Run(), win::HSE_STATUS_SUCCESS);
        EXPECT_NE(host.body.find("Seite nicht gefunden"), std::string::npos) << page;
        // The word is the text of the file put above and also part of five of the six names, so
        // this fails both when the file is delivered and when the error page repeats the name
        // asked for.
        EXPECT_EQ(host.body.find("secret"), std::string::npos) << page;
    }
}

TEST_F(RequestFrameTest, RequestWithoutParametersReachesTheFormEngine) {
    Put("admin/admin/load_after_submit.htm", "after submit");
    FakeHost host;
    EXPECT_EQ(host.Run(), win::HSE_STATUS_SUCCESS);
    EXPECT_EQ(host.statuses, std::vector<std::string>{"200 OK"});
    EXPECT_EQ(host.body, "after submit");
}

TEST(AdminTextTest, EscapesHtmlButKeepsDecimalReferences) {
    // A reference needs digits and a closing semicolon to be kept: 1076 has both, while the last
    // two lack one or the other, so their ampersands are escaped.
    EXPECT_EQ(HtmlEscape("<a href=\"x\">'&amp;&#1076;&#;&#12"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;amp;&#1076;&amp;#;&amp;#12");
    // With true, the complete decimal reference is escaped too, and the backslash becomes a
    // reference.
    EXPECT_EQ(HtmlEscape("a&#1076;\\'", true), "a&amp;#1076;&#92;&#39;");
}

} // namespace
