#include "http/CHttpHeader.h"
#include "foundation/Base64.h"
#include "proxy/CProxyServer.h"
#include "server/CConnection.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(ProxyUrlLists, EntriesDecideInOrderAndPlusEntriesStayAllowed) {
    const std::vector<std::string> list{"+*/pub/*", "*/p*"};
    struct Case {
        const char* url;
        int mode;
        bool allowed;
    };
    const Case cases[] = {
        {"http://h/pub/x", 1, true},   // the "+" entry matches first
        {"http://h/plan", 1, false},   // refused by the second entry
        {"http://h/other", 1, true},   // no entry: allowed in refuse mode
        {"http://h/pub/x", 0, true},   // allow mode: a match allows
        {"http://h/other", 0, false},  // allow mode: no match refuses
    };
    for (const Case& c : cases)
        EXPECT_EQ(CProxyServer::IsUrlAllowed(c.url, list, c.mode), c.allowed) << c.url << " mode " << c.mode;
    EXPECT_FALSE(CProxyServer::IsUrlAllowed("http://h/", {}, 0));
    EXPECT_TRUE(CProxyServer::IsUrlAllowed("http://h/", {}, 1));
}

TEST(ProxyUrlLists, SpellingsOfOneUrlMeetTheSameEntry) {
    const std::vector<std::string> refused{"http://bad.example/secret"};
    const char* spellings[] = {
        "http://bad.example/secret",
        "HTTP://BAD.Example/secret",
        "http://bad.example./secret",
        "http://bad.example/%73ecret",
        "http://bad.example:80/secret",  // a port is kept: the entry's wildcards decide
        "http://bad.example/secret?x=1",
    };
    for (const char* url : spellings) {
        const std::string normal = CProxyServer::NormaliseUrl(url);
        const bool allowed = CProxyServer::IsUrlAllowed(normal, {"*bad.example*secret"}, 1);
        EXPECT_FALSE(allowed) << url << " → " << normal;
    }
    EXPECT_EQ(CProxyServer::NormaliseUrl("HTTP://User@Bad.Example.:8080/A%2fB%7e?q"), "http://User@bad.example:8080/A%2fB~");
    EXPECT_EQ(CProxyServer::NormaliseUrl("Secure.Example.:443"), "secure.example:443");
    // The query is never looked at: an entry that only matches it matches nothing.
    EXPECT_TRUE(CProxyServer::IsUrlAllowed(CProxyServer::NormaliseUrl("http://h/a?secret"), refused, 1));
}

TEST(ProxyAuthorization, DecodesBasicCredentials) {
    struct Case {
        std::string value;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"Basic " + EncodeBase64("anna:pass word:with colons"), "anna", "pass word:with colons"},
        {"Basic " + EncodeBase64("onlyname"), "onlyname", ""},
        {"undecoded", "undecoded", ""},
        {"Basic " + EncodeBase64(":"), "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        std::string user = "old", password = "old";
        CProxyServer::DecodeProxyAuthorization(c.value, user, password);
        EXPECT_EQ(user, c.user) << c.value;
        EXPECT_EQ(password, c.password) << c.value;
    }
}

TEST(ProxyAuthorization, Base64RoundTripsEveryLength) {
    EXPECT_EQ(EncodeBase64("user:secret"), "dXNlcjpzZWNyZXQ=");
    std::string bytes;
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), bytes) << i;
        bytes += static_cast<char>(i * 37);
    }
}

TEST(ProxyExceptions, HostWildcardsBecomeExpressionsSearchedInTheHost) {
    const std::vector<std::string> expressions = CProxyServer::ExceptionExpressions(" *.lan , intra.example,host?");
    ASSERT_EQ(expressions.size(), 3u);
    EXPECT_EQ(expressions[0], ".*\\.lan");
    EXPECT_EQ(expressions[1], "intra\\.example");
    auto found = [&](const std::string& host) {
        for (const std::string& e : expressions)
            if (std::regex_search(host, std::regex(e))) return true;
        return false;
    };
    EXPECT_TRUE(found("printer.lan"));
    EXPECT_TRUE(found("www.intra.example.com"));
    EXPECT_FALSE(found("planet.example"));
    EXPECT_FALSE(found("intraXexample"));
}

TEST(ProxyLog, ClientTextCannotForgeALineAndBytesKeep64Bits) {
    CConnection connection(nullptr);
    connection.peerAddress = "192.0.2.7";
    CHttpHeader header;
    const std::string request = "GET http://h.example:8081/a%0d%0ab HTTP/1.1\r\nUser-Agent: evil\rX\r\n\r\n";
    ASSERT_TRUE(header.Parse(request.data(), request.size()));
    const std::string line = CProxyServer::ProxyLogLine(&connection, header, "us\ner", 200, int64_t{5} << 32);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_NE(line.find("192.0.2.7 - us er ["), std::string::npos) << line;
    EXPECT_NE(line.find("\"GET h.example:8081 /a%0d%0ab HTTP/1.1\" 200 21474836480 \"-\""), std::string::npos) << line;

    CHttpHeader noHost;
    ASSERT_TRUE(noHost.Parse("GET / HTTP/1.1\r\n\r\n", 18));
    EXPECT_TRUE(CProxyServer::ProxyLogLine(&connection, noHost, "", 400, 0).empty());
}

} // namespace
