/*
 * Tests the response head, the HTTP and log dates, the reading of If-Modified-Since and the
 * message pages sent with a status. The head and date tests call the functions directly.
 * MessagePageTest writes page files into the fixture's folder, sends them over a loopback
 * connection and compares the bytes that arrive. The date tests change the time source, the zone
 * and the locale, which hold for the whole process, so each test has to put them back before the
 * next one runs.
 */
#include "http/CHttpBaseFunktion.h"
#include "http/HttpDates.h"
#include "http/HttpTestSupport.h"
#include "server/ServerClock.h"
#include "support/ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// The smallest concrete service: it handles no connection and lets a test switch the answer of
// GetOrgStatusCodes, which SendMessagePage consults when it picks the status.
class BaseService : public CHttpBaseFunktion {
public:
    int HandleConnection(CConnection*) override { return 0; }
    void SetOrgStatusCodes(bool on) { orgStatusCodes_ = on; }
    bool GetOrgStatusCodes() override { return orgStatusCodes_; }

private:
    bool orgStatusCodes_ = false;
};

// Runs the body with TZ set, restoring the previous zone afterwards.
template <class Body>
void InZone(const char* zone, Body body) {
    const ScopedTimeZone pinned(zone);
    body();
}

// Builds a head and fails the calling test if the builder reports failure, so callers can compare
// the text alone.
std::string Head(const BaseService& service, int32_t version, int32_t status, int64_t length,
                 const std::string& type, uint32_t flags, int64_t time) {
    std::string head;
    EXPECT_TRUE(service.BuildResponseHeader(head, version, status, length, type, flags, time));
    return head;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

TEST(CHttpBaseFunktion, StatusLineTable) {
    BaseService service;
    // The version is ten times the major number plus the minor one, so 11 is HTTP/1.1 and 9 is
    // HTTP/0.9. A status without a known reason, such as 299, keeps the blank after the number and
    // has an empty reason.
    const std::tuple<int32_t, int32_t, const char*> cases[] = {
        {11, 200, "HTTP/1.1 200 OK\r\n"},
        {9, 404, "HTTP/0.9 404 Not Found\r\n"},
        {10, 302, "HTTP/1.0 302 Moved Temporarily\r\n"},
        {11, 299, "HTTP/1.1 299 \r\n"},
        {11, 501, "HTTP/1.1 501 Not Implemented\r\n"},
        {11, 505, "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        {11, 408, "HTTP/1.1 408 Request Timeout\r\n"},
    };
    // rfind with position 0 can match only at the start of the text, so the line must come first
    // in the head.
    for (const auto& [version, status, line] : cases)
        EXPECT_EQ(Head(service, version, status, 0, "", 0, -1).rfind(line, 0), 0u) << line;
    // The line is written by hand now; it keeps the bytes printf wrote, odd values included.
    const std::pair<int32_t, int32_t> odd[] = {{0, 200}, {20, 100}, {-5, 200}, {123, 999}, {11, -1}, {11, 0}};
    for (const auto& [version, status] : odd) {
        char printed[64];
        // Division and remainder round towards zero, so -5 prints as "0.-5" and 123 as "12.3"; the
        // builder has to give the same text.
        std::snprintf(printed, sizeof printed, "HTTP/%d.%d %d ", version / 10, version % 10, status);
        EXPECT_EQ(Head(service, version, status, 0, "", 0, -1).rfind(printed, 0), 0u) << printed;
    }
}

TEST(CHttpBaseFunktion, HeadLinesFollowTheFlags) {
    BaseService service;
    const std::string plain = Head(service, 11, 200, 0, "", 0, 784111777);
    EXPECT_TRUE(Has(plain, "\r\nServer: Ixta-Server/"));
    EXPECT_TRUE(Has(plain, "\r\nDate: "));
    EXPECT_TRUE(Has(plain, "Connection: Keep-Alive\r\n"));
    EXPECT_FALSE(Has(plain, "Content-Length"));
    EXPECT_FALSE(Has(plain, "Content-Type"));
    EXPECT_FALSE(Has(plain, "Last-Modified"));
    // With no flags set the head isn't closed by an empty line, so more lines can still be added
    // to it.
    EXPECT_FALSE(Has(plain, "\r\n\r\n"));

    const std::string all = Head(service, 11, 200, 1234, "text/html", 0x1F, 784111777);
    EXPECT_TRUE(Has(all, "Content-Length: 1234\r\nContent-Type: text/html\r\nExpires: "));
    EXPECT_TRUE(Has(all, "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nPragma: no-cache\r\nConnection: close\r\n\r\n"));
    // The empty line occurs once, as the last four bytes; nothing may follow it in the head.
    EXPECT_EQ(all.find("\r\n\r\n"), all.size() - 4);

    EXPECT_FALSE(Has(Head(service, 11, 304, 0, "", 0x15, -1), "Last-Modified"));
}

TEST(CHttpBaseFunktion, DatesUseEnglishNamesAndUtcWhateverTheLocaleAndZone) {
    // This zone is three and a half hours behind UTC in November, so a mix-up of local time and
    // UTC shows in the minutes as well as the hours.
    InZone("America/St_Johns", [] {
        // If the system lacks this locale, setlocale changes nothing and the test covers the zone
        // alone.
        setlocale(LC_TIME, "de_DE.UTF-8");
        EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
        SetServerTimeSource([] { return int64_t{784111777}; });
        // The offset is the one of the moment the line is written.
        const std::string logTime = AccessLogTime();
        SetServerTimeSource(nullptr);
        // The first 22 characters end just before the offset, which the next test checks in full.
        EXPECT_EQ(logTime.substr(0, 22), "[06/Nov/1994:05:19:37 ");
        EXPECT_EQ(logTime.back(), ']');
        setlocale(LC_TIME, "C");
    });
}

// Each thread keeps the last stamp it wrote: another zone in the same second,
// or the next second, must never be served the kept text.
TEST(CHttpBaseFunktion, AccessLogTimeFollowsTheZoneAndTheSecond) {
    // Set here, not only where it is made: a repeated run finds it moved on.
    static int64_t now;
    now = 784111777;
    // The lambda captures nothing; it can read now because that variable is static.
    SetServerTimeSource([] { return now; });
    const std::pair<const char*, const char*> zones[] = {
        {"UTC", "[06/Nov/1994:08:49:37 +0000]"},
        {"Asia/Kolkata", "[06/Nov/1994:14:19:37 +0530]"},
        {"America/St_Johns", "[06/Nov/1994:05:19:37 -0330]"},
    };
    // Before C++20 a lambda can't capture a structured binding by name, so stamp is copied into a
    // capture of its own.
    for (const auto& [zone, stamp] : zones)
        InZone(zone, [&, stamp = stamp] {
            // The first call has to notice the new zone although the second is the same; the next
            // call may be answered from the kept text and must give the same stamp.
            EXPECT_EQ(AccessLogTime(), stamp);
            EXPECT_EQ(AccessLogTime(), stamp);
        });
    InZone("UTC", [] {
        now = 784111778;
        EXPECT_EQ(AccessLogTime(), "[06/Nov/1994:08:49:38 +0000]");
        // November has 30 days, so 31 days after 6 November is 7 December at the same time of day.
        // A stamp that refreshed only its clock part would show the old date.
        now = 784111777 + 86400 * 31;
        EXPECT_EQ(AccessLogTime(), "[07/Dec/1994:08:49:37 +0000]");
    });
    // Later tests need the real clock again.
    SetServerTimeSource(nullptr);
}

// A Last-Modified text read back gives the moment it was made from, in any
// zone and on either side of a daylight-saving change.
TEST(CHttpBaseFunktion, IfModifiedSinceReadsTheDateAsUtc) {
    // The last two moments lie near Berlin's clock changes. Read as local time, their texts would
    // name an hour just after the gap or one that occurs twice, and could come out an hour off.
    const int64_t moments[] = {784111777, 837571465, 1711854000 /* 31 Mar 2024 03:00 UTC */,
                               1729996200 /* 27 Oct 2024 02:30 UTC, an hour Berlin has twice */};
    for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kolkata"})
        InZone(zone, [&] {
            for (int64_t moment : moments) {
                int64_t time = 0, length = 0;
                ASSERT_TRUE(CHttpBaseFunktion::ParseIfModifiedSince(FormatHttpDate(moment), time, length)) << zone;
                EXPECT_EQ(time, moment) << zone << " " << FormatHttpDate(moment);
                // A length of -1 says that the field named none.
                EXPECT_EQ(length, -1);
            }
        });
    int64_t time = 0, length = 0;
    InZone("UTC", [&] {
        // The weekday, the GMT and the dashes are optional, quotes around the date are accepted,
        // and the month may be in any case.
        for (const char* text : {"17-Jul-1996 02:44:25 GMT", "\"Wed, 17 jul 1996 02:44:25\"", "17 Jul 1996 02:44:25"}) {
            ASSERT_TRUE(CHttpBaseFunktion::ParseIfModifiedSince(text, time, length)) << text;
            EXPECT_EQ(time, 837571465) << text;
        }
        // A year of two digits, missing seconds and an empty text are refused.
        for (const char* text : {"Mon, 17 Jul 96 02:44:25", "Mon, 17 Jul 1996 02:44",
                                 "Sunday, 06-Nov-94 08:49:37 GMT", ""})
            EXPECT_FALSE(CHttpBaseFunktion::ParseIfModifiedSince(text, time, length)) << text;
    });
}

TEST(CHttpBaseFunktion, IfModifiedSinceWithAndWithoutLength) {
    int64_t time = 0, length = 0;
    ASSERT_TRUE(CHttpBaseFunktion::ParseIfModifiedSince("Sat, 29 Oct 1994 19:43:31 GMT; length=3495", time, length));
    EXPECT_EQ(time, 783459811);
    EXPECT_EQ(length, 3495);
    ASSERT_TRUE(CHttpBaseFunktion::ParseIfModifiedSince("Sat, 29 Oct 1994 19:43:31 GMT", time, length));
    EXPECT_EQ(length, -1);
    // An unknown parameter is skipped and the date still counts, but a "length" without a value
    // makes the whole field unusable.
    ASSERT_TRUE(CHttpBaseFunktion::ParseIfModifiedSince("Sat, 29 Oct 1994 19:43:31 GMT; x=1", time, length));
    EXPECT_EQ(length, -1);
    EXPECT_FALSE(CHttpBaseFunktion::ParseIfModifiedSince("Sat, 29 Oct 1994 19:43:31 GMT; length", time, length));
    EXPECT_FALSE(CHttpBaseFunktion::ParseIfModifiedSince("yesterday", time, length));
}

class MessagePageTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        std::filesystem::create_directory(dir.File("Messages"));
    }
    // Sends one message page to a loopback client and returns all the bytes it received; the count
    // the service reports is kept in sent.
    std::string Send(int32_t status, const char* page, bool keepStatus, const char* substitution = nullptr,
                     const char* extra = nullptr) {
        CConnection connection(&service);
        LoopbackClient client(connection);
        sent = service.SendMessagePage(&connection, 11, status, page, nullptr, keepStatus, substitution, extra);
        // The server's end is closed before the client reads, so the stream has an end after the
        // page.
        connection.clientSocket.Close();
        return client.ReadAll();
    }
    BaseService service;
    int32_t sent = 0;
};

TEST_F(MessagePageTest, BodySubstitutesEscapedTextAndIncludesFiles) {
    // The page covers each replacement: "%s" takes the text, "%%" becomes one percent sign, "%d"
    // stays, and a comment line that names a file gives way to that file. The last comment line
    // vanishes, and each line of the result ends in CR LF, even the last, which has no line end in
    // the file.
    dir.Write("Messages/t.htm", "<html>\n<!--messages.css-->\n<a href=\"%s\">x</a>\n%s\n100%% and %d \"%s\"\n"
                                "<!--SitetText-->\nend");
    dir.Write("Messages/messages.css", "body{}\r\np{}\r\n");
    std::string body;
    // The text itself holds "%s%n". It comes out unchanged, so inserted text isn't searched for
    // placeholders again, while its markup characters are escaped.
    ASSERT_TRUE(CHttpBaseFunktion::BuildMessageBody("Messages\\t.htm", "/a?<b>&\"%s%n", body));
    EXPECT_EQ(body, "<html>\r\nbody{}\r\np{}\r\n<a href=\"/a?&lt;b&gt;&amp;&quot;%s%n\">x</a>\r\n"
                    "/a?&lt;b&gt;&amp;&quot;%s%n\r\n100% and %d \"/a?&lt;b&gt;&amp;&quot;%s%n\"\r\nend\r\n");

    // Without a text the "%s" stays in the page.
    ASSERT_TRUE(CHttpBaseFunktion::BuildMessageBody("Messages\\t.htm", nullptr, body));
    EXPECT_TRUE(Has(body, "<a href=\"%s\">x</a>\r\n%s\r\n"));
    EXPECT_FALSE(CHttpBaseFunktion::BuildMessageBody("Messages\\none.htm", nullptr, body));
}

TEST_F(MessagePageTest, StatusBecomes200UnlessKeptOrOrgStatusCodes) {
    dir.Write("Messages/PageNotFound.htm", "<p>missing</p>\n");
    std::string answer = Send(404, "Messages\\PageNotFound.htm", false);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The length counts the body as sent: 14 characters plus CR LF make 16, one more than the file
    // holds with its bare LF.
    EXPECT_TRUE(Has(answer, "Content-Length: 16\r\nContent-Type: text/html; charset=iso-8859-1\r\nExpires: "));
    EXPECT_TRUE(Has(answer, "Pragma: no-cache\r\nConnection: close\r\n\r\n<p>missing</p>\r\n"));
    // The returned count covers head and body together.
    EXPECT_EQ(sent, static_cast<int32_t>(answer.size()));

    EXPECT_EQ(Send(404, "Messages\\PageNotFound.htm", true).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    // With the service's own switch on, the status is kept even though the caller didn't ask for
    // it.
    service.SetOrgStatusCodes(true);
    EXPECT_EQ(Send(404, "Messages\\PageNotFound.htm", false).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
}

TEST_F(MessagePageTest, ExtraHeaderFollowsTheContentType) {
    dir.Write("Messages/NotAuthent.htm", "no\n");
    const std::string answer = Send(401, "Messages\\NotAuthent.htm", true, nullptr, "WWW-Authenticate: Basic realm=x");
    EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
    EXPECT_TRUE(Has(answer, "charset=iso-8859-1\r\nWWW-Authenticate: Basic realm=x\r\n"));
}

TEST_F(MessagePageTest, MissingPageSendsAHeadWithTheGivenStatusAndLogs) {
    // Without a page the given status goes out although keepStatus is false, and the extra line is
    // still part of the head.
    const std::string answer = Send(403, "Messages\\Gone.htm", false, nullptr, "WWW-Authenticate: Basic");
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    EXPECT_TRUE(Has(answer, "Connection: close\r\nWWW-Authenticate: Basic\r\n\r\n"));
    EXPECT_EQ(answer.find("\r\n\r\n"), answer.size() - 4);
    EXPECT_TRUE(WaitForLog("Konnte Datei \"Messages\\Gone.htm\" nicht"));

    // A null page name asks for a head alone, with no length in it.
    const std::string headOnly = Send(404, nullptr, false);
    EXPECT_EQ(headOnly.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    EXPECT_FALSE(Has(headOnly, "Content-Length"));
}
