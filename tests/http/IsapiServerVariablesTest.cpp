/*
 * Checks the values the server gives ISAPI extensions and filters by variable name, and how a
 * value is copied into a caller's buffer. Request parses a head into header, Source bundles it
 * with the connection and fixed paths, and Value looks up one name for a given kind of caller. A
 * lookup has three outcomes to tell apart: a text, an empty text, and nothing at all.
 * CopyServerVariable reports nothing as an error but an empty text as a success.
 */
#include "http/IsapiServerVariables.h"

#include "http/CHttpHeader.h"
#include "platform/WinConstants.h"
#include "server/CConnection.h"
#include "server/ServerFixture.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

class ServerVariablesTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        connection.localAddress = "10.0.0.1";
        connection.localPort = 8080;
        connection.peerAddress = "10.0.0.9";
    }
    // Reset comes first because some tests parse several heads into the same header.
    void Request(const std::string& head) {
        header.Reset();
        header.Parse(head.data(), head.size());
    }
    // The paths differ so that a mix-up shows: PATH_TRANSLATED gives the first, APPL_MD_PATH the
    // second, and APPL_PHYSICAL_PATH the third cut down to its folder, libs/ext/.
    ServerVariableSource Source() {
        return {connection, header, "www/app/run.dll", "www/", "libs/ext/run.dll", "joe"};
    }
    std::optional<std::string> Value(const char* name, ServerVariableCaller caller = ServerVariableCaller::Extension) {
        return ServerVariableValue(Source(), name, caller);
    }

    CConnection connection{nullptr};
    CHttpHeader header;
};

const std::string kLogin = "Authorization: Basic am9lOnNlY3JldDp4\r\n"; // joe:secret:x

} // namespace

TEST_F(ServerVariablesTest, ValuesOfTheTable) {
    Request("POST /app/run.dll/more/info?a=1&b=2 HTTP/1.1\r\nHost: h\r\nUser-Agent: ua\r\nContent-Length: 0\r\n"
            "Content-Type: text/x\r\nCookie: c=1\r\nX-Long-Name: v\r\n" + kLogin + "\r\n");
    // The URL splits behind the library's name: /app/run.dll is SCRIPT_NAME, /more/info PATH_INFO
    // and a=1&b=2 QUERY_STRING. The login splits at its first colon only, so the password keeps
    // the second one: secret:x.
    const std::pair<const char*, const char*> cases[] = {
        {"REQUEST_METHOD", "POST"},
        {"URL", "/app/run.dll/more/info"},
        {"REQUEST_URI", "/app/run.dll/more/info?a=1&b=2"},
        {"PATH_INFO", "/more/info"},
        {"QUERY_STRING", "a=1&b=2"},
        {"SCRIPT_NAME", "/app/run.dll"},
        {"PATH_TRANSLATED", "www/app/run.dll"},
        {"APPL_PHYSICAL_PATH", "libs/ext/"},
        {"APPL_MD_PATH", "www/"},
        {"SERVER_NAME", "10.0.0.1"},
        {"SERVER_PORT", "8080"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"REMOTE_ADDR", "10.0.0.9"},
        {"Remote_Host", "10.0.0.9"},
        {"CONTENT_LENGTH", "0"},
        {"CONTENT_TYPE", "text/x"},
        {"HTTP_COOKIE", "c=1"},
        {"HTTP_X_LONG_NAME", "v"},
        {"http_user_agent", "ua"},
        {"AUTH_TYPE", "Basic"},
        {"AUTH_USER", "joe"},
        {"AUTH_PASSWORD", "secret:x"},
    };
    for (const auto& [name, value] : cases) EXPECT_EQ(Value(name), std::optional<std::string>(value)) << name;
    // The 41 characters are 14 for the Host line, 21 for the User-Agent line and the first 6 of
    // the next name.
    EXPECT_EQ(Value("ALL_HTTP")->substr(0, 41), "HTTP_HOST: h\r\nHTTP_USER_AGENT: ua\r\nHTTP_C");
    EXPECT_NE(Value("ALL_HTTP")->find("HTTP_X_LONG_NAME: v\r\n"), std::string::npos);
    EXPECT_EQ(Value("ALL_RAW")->substr(0, 25), "Host: h\r\nUser-Agent: ua\r\n");
    EXPECT_EQ(Value("SERVER_SOFTWARE")->rfind("Ixta Server/", 0), 0u);
    // Extensions have no REMOTE_USER; unknown names and empty fields give nothing.
    EXPECT_FALSE(Value("REMOTE_USER"));
    EXPECT_FALSE(Value("NO_SUCH"));
    EXPECT_FALSE(Value("HTTP_REFERER"));
}

TEST_F(ServerVariablesTest, RequestWithoutFieldsOrLogin) {
    Request("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(Value("ALL_HTTP"), "");
    // With no fields, ALL_RAW still holds the line break that ends the head.
    EXPECT_EQ(Value("ALL_RAW"), "\r\n");
    EXPECT_EQ(Value("SERVER_PROTOCOL"), "HTTP/1.0");
    EXPECT_EQ(Value("AUTH_TYPE"), "");
    EXPECT_FALSE(Value("AUTH_USER"));
    // A request without cookies gives an empty HTTP_COOKIE, whereas the absent Referer above gave
    // nothing.
    EXPECT_EQ(Value("HTTP_COOKIE"), "");
    Request("GET / HTTP/1.0\r\nAuthorization: Basic\r\n\r\n");
    EXPECT_FALSE(Value("AUTH_USER"));
    EXPECT_EQ(Value("AUTH_TYPE"), "");
    Request("GET / HTTP/1.0\r\nAuthorization: Basic am9l\r\n\r\n"); // "joe": no ':'
    EXPECT_FALSE(Value("AUTH_PASSWORD"));
}

TEST_F(ServerVariablesTest, HttpsSaysWhetherTheRequestCameOverTls) {
    Request("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Value("HTTPS"), "off");
    EXPECT_EQ(Value("SERVER_PORT_SECURE"), "0");
    // The HTTPS port whose TLS failed to load serves plain HTTP.
    WriteIni("[PORTNUMBERS]\r\nHttpsPort=8080\r\n");
    // The connection's local port is 8080, the very HttpsPort just written, yet the answer stays
    // off: it follows the socket's sslOn, not the port number.
    EXPECT_EQ(Value("HTTPS"), "off");
    // Any port over TLS, the configuration port with HttpsConfig among them.
    connection.clientSocket.sslOn = true;
    EXPECT_EQ(Value("HTTPS"), "on");
    EXPECT_EQ(Value("SERVER_PORT_SECURE"), "1");
}

TEST_F(ServerVariablesTest, WhatFiltersSee) {
    Request("GET /x HTTP/1.1\r\nCookie: c=1\r\n" + kLogin + "Proxy-Authorization: Basic cHJveHk6cHc=\r\n\r\n");
    const auto filter = ServerVariableCaller::Filter;
    // For filters the spelling can matter: remote_addr is found in lower case, but server_name and
    // http_cookie are not, while an extension did get http_user_agent and Remote_Host.
    EXPECT_EQ(Value("remote_addr", filter), "10.0.0.9");
    EXPECT_EQ(Value("SERVER_NAME", filter), "10.0.0.1");
    EXPECT_FALSE(Value("server_name", filter));
    EXPECT_FALSE(Value("https", filter));
    EXPECT_EQ(Value("REMOTE_USER", filter), "joe");
    EXPECT_EQ(Value("HTTP_COOKIE", filter), "c=1");
    EXPECT_FALSE(Value("http_cookie", filter));
    for (const char* name : {"SCRIPT_NAME", "PATH_TRANSLATED", "REQUEST_URI", "GATEWAY_INTERFACE", "PATH_INFO",
                             "APPL_MD_PATH", "APPL_PHYSICAL_PATH"})
        EXPECT_FALSE(Value(name, filter)) << name;
    EXPECT_EQ(Value("AUTH_USER", filter), "joe");
    // A proxy filter gets the login of Proxy-Authorization, so the same name gives proxy here and
    // joe above.
    EXPECT_EQ(Value("AUTH_USER", ServerVariableCaller::ProxyFilter), "proxy");
    EXPECT_EQ(Value("AUTH_PASSWORD", ServerVariableCaller::ProxyFilter), "pw");
}

TEST(ServerVariableCopy, FitsTooSmallAndMissing) {
    char buffer[16];
    uint32_t size = sizeof buffer;
    EXPECT_TRUE(CopyServerVariable(std::string("HTTP/1.1"), buffer, &size));
    // size goes in as the room and comes out as the bytes needed, the NUL included: 8 characters
    // and 1 make 9.
    EXPECT_EQ(size, 9u);
    EXPECT_STREQ(buffer, "HTTP/1.1");

    size = 7;
    EXPECT_FALSE(CopyServerVariable(std::string("HTTP/1.1"), buffer, &size));
    EXPECT_EQ(errno, static_cast<int>(win::ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 9u);
    size = 8; // room for the text but not its NUL
    EXPECT_FALSE(CopyServerVariable(std::string("HTTP/1.1"), buffer, &size));

    size = sizeof buffer;
    EXPECT_FALSE(CopyServerVariable(std::nullopt, buffer, &size));
    EXPECT_EQ(errno, static_cast<int>(win::ERROR_NO_DATA));

    size = 1;
    // An empty value needs one byte for its NUL and succeeds, unlike a value that isn't there.
    EXPECT_TRUE(CopyServerVariable(std::string(), buffer, &size));
    EXPECT_EQ(size, 1u);
    EXPECT_STREQ(buffer, "");
}
