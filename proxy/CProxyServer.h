#pragma once
// The HTTP proxy: one service per adapter with ProxyServer=1, on
// [PORTNUMBERS] ProxyServerPort. Each connection carries a
// ProxyConnectionState: read and route the request (command URLs,
// "OPTIONS *", this server's own names handed to the web server, proxy
// logins, URL lists), look the target up off the worker, connect directly or
// through the master proxy, forward the request, relay the framed response
// or a CONNECT tunnel, then read the next request on the same connection.
// One "Proxy.log" line per request.
#include "foundation/ConfigFollower.h"
#include "http/CHttpBaseFunktion.h"
#include "proxy/OriginConnectionPool.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CHttpHeader;
class CHttpIsapi;
class CHttpServer;
class CProxyCache;
struct HttpRequestState;
struct ProxyConnectionState;

class CProxyServer : public CHttpBaseFunktion {
public:
    // The name by which browsers reach this server's own pages through the proxy.
    static constexpr const char* kInternalHostName = "ixta.intern";
    // One read or piece of a step.
    static constexpr uint32_t kStepBuffer = 65536;
    // Longest request head, request handed to the web server, and gathered response head.
    static constexpr uint64_t kMaxHeadBytes = 65536;
    // Seconds a request may take to arrive, and a connect to complete.
    static constexpr uint64_t kRequestTimeout = 60;
    // Seconds an exchange or tunnel may stay without a byte either way.
    static constexpr uint64_t kIdleTimeout = 900;
    // Service index of the proxy in the rights.
    static constexpr int kRightsIndex = 3;

    CProxyServer(uint32_t address, uint16_t port);
    ~CProxyServer() override;

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;
    void DeleteConnectionParam(CConnection* connection) override;
    void LogConnectionState(CConnection* connection) override;
    bool GetOrgStatusCodes() override;

    // One "Proxy.log" line; none for a request without a host.
    static void WriteProxyLog(CConnection* connection, CHttpHeader& header, const std::string& user, int32_t status,
                              int64_t bytes);
    // The line without its line end, at the server clock's now; empty without a host.
    static std::string ProxyLogLine(CConnection* connection, CHttpHeader& header, const std::string& user,
                                    int32_t status, int64_t bytes);

    // The URL lists: `mode` 0 lists the allowed URLs, any other value the
    // refused ones, where entries beginning with "+" stay allowed.
    static bool IsUrlAllowed(const std::string& url, const std::vector<std::string>& list, int mode);
    // A URL as the lists see it: scheme and host in lower case, a trailing dot
    // of the host dropped, escapes of unreserved characters decoded, the query cut.
    static std::string NormaliseUrl(const std::string& url);
    // The user and password of a Proxy-Authorization value ("Basic xyz").
    static void DecodeProxyAuthorization(const std::string& value, std::string& user, std::string& password);
    // ProxyAusnahme's host wildcards as regular expressions ("*.lan" → ".*\.lan").
    static std::vector<std::string> ExceptionExpressions(const std::string& value);

private:
    // The client has gone for the exchange's state (CProxyServer.cpp).
    static bool ClientGone(CConnection* connection, ProxyConnectionState& record);
    // Reading and routing (CProxyServerRequest.cpp).
    int ReadRequest(CConnection* connection, ProxyConnectionState& record);
    int RouteRequest(CConnection* connection, ProxyConnectionState& record);
    int AnswerOptions(CConnection* connection, ProxyConnectionState& record);
    // -1: not for this server; otherwise what the step answers.
    int RouteOwnName(CConnection* connection, ProxyConnectionState& record);
    int HandOff(CConnection* connection, ProxyConnectionState& record, bool toHttpServer);
    int StepHandedOff(CConnection* connection, HttpRequestState& web);
    // The web server that steps a handed-off connection.
    CHttpServer* HandOffServer(CConnection* connection) const;
    bool Authorize(CConnection* connection, ProxyConnectionState& record, bool& finished);
    int CheckUrlLists(CConnection* connection, ProxyConnectionState& record);
    int StartConnect(CConnection* connection, ProxyConnectionState& record);

    // Upstream (CProxyServerUpstream.cpp).
    int Connect(CConnection* connection, ProxyConnectionState& record);
    int ConnectResolved(CConnection* connection, ProxyConnectionState& record);
    int SendRequest(CConnection* connection, ProxyConnectionState& record);
    int Exchange(CConnection* connection, ProxyConnectionState& record);
    bool ForwardRequestBody(CConnection* connection, ProxyConnectionState& record);
    int TakeResponseHead(CConnection* connection, ProxyConnectionState& record);
    int Relay(CConnection* connection, ProxyConnectionState& record);
    int Tunnel(CConnection* connection, ProxyConnectionState& record);
    // False when the relay ended for want of the client's right.
    bool StillGranted(CConnection* connection, ProxyConnectionState& record);
    int ResponseDelivered(CConnection* connection, ProxyConnectionState& record);
    // The origin's connection after the exchange: kept for the next request
    // when the exchange left it clean, otherwise closed.
    void ReleaseOrigin(CConnection* connection, ProxyConnectionState& record);
    // The kept connection was closed before any answer: the request goes again on a fresh one.
    int RetryOnFreshOrigin(CConnection* connection, ProxyConnectionState& record);
    int StartNextRequest(CConnection* connection, ProxyConnectionState& record);
    int CloseStep(CConnection* connection, ProxyConnectionState& record);
    // The ftp:// and gopher:// fetchers (CProxyServerFetchers.cpp).
    // -1 when the request may go on; else what the step answers (refused).
    int CheckFetcherRequest(CConnection* connection, ProxyConnectionState& record);
    static bool UsesFetcher(ProxyConnectionState& record);
    int StartFetcher(CConnection* connection, ProxyConnectionState& record);
    int FtpConversation(CConnection* connection, ProxyConnectionState& record);
    int FtpFinished(CConnection* connection, ProxyConnectionState& record);
    int FtpOutput(CConnection* connection, ProxyConnectionState& record);
    int GopherRequest(CConnection* connection, ProxyConnectionState& record);
    int GopherData(CConnection* connection, ProxyConnectionState& record);
    int GopherOutput(CConnection* connection, ProxyConnectionState& record);
    // Passes the next piece of fetcher output to the client once it has
    // taken the last one; false when the request ended.
    template <class Fetcher>
    bool PassFetcherOutput(CConnection* connection, ProxyConnectionState& record, Fetcher& fetcher, int32_t& count);

    // Upstream failed before the client got anything: a 502 page.
    int UpstreamFailed(CConnection* connection, ProxyConnectionState& record, const char* page);

    // The cache paths (CProxyServerCache.cpp).
    void CacheIntake(ProxyConnectionState& record);
    void PrepareConditional(ProxyConnectionState& record);
    int CacheResponseHead(CConnection* connection, ProxyConnectionState& record, int32_t status,
                          const std::string& head);
    void CacheStore(ProxyConnectionState& record, const char* data, size_t length);
    void CacheOriginClosed(ProxyConnectionState& record);
    void CacheResponseEnded(ProxyConnectionState& record);
    void CacheDropped(ProxyConnectionState& record);
    int ServeCached(CConnection* connection, ProxyConnectionState& record);
    // The cached answer's head in its first piece: its text, where it ends
    // (npos when the piece holds no end) and whether its body is chunked.
    struct CachedHead {
        std::string text;
        size_t end = 0;
        bool chunked = false;
        // A bare CR before the head's end: the copy is not served.
        bool broken = false;
    };
    CachedHead TakeCachedHead(ProxyConnectionState& record, std::string_view piece);
    // Pieces of the cached file as the client gets them: the head with its
    // Age, and for an HTTP/1.0 client a chunked body without its framing.
    // Answer the piece's new length (the buffer has room for the Age field).
    size_t AdaptFirstCachedPiece(ProxyConnectionState& record, char* buffer, size_t length, const CachedHead& head);
    std::string AdaptCachedHead(ProxyConnectionState& record, const CachedHead& head);
    // A chunked body to an HTTP/1.0 client, which knows no chunks, goes as its
    // data alone, ended by the close. Starts that for the record and answers
    // the head's lines (the empty line left off) without the framing's fields.
    static std::string StartDechunking(ProxyConnectionState& record, std::string_view head);
    // Body bytes as the client gets them: appended to `out` (a checked cached
    // copy only up to where its framing breaks), or dechunked in place
    // (answers the new length).
    static void AppendForClient(ProxyConnectionState& record, const char* data, size_t length, std::string& out);
    static size_t ForClient(ProxyConnectionState& record, char* buffer, size_t length);

    // Answers a message page and ends the request.
    int AnswerPage(CConnection* connection, ProxyConnectionState& record, int32_t status, const char* page,
                   bool keepStatus, const char* substitution = nullptr, const char* extraHeader = nullptr);
    // Sends to the client after the SEND_RAW_DATA filters; false when a filter
    // ended the request or the client has gone.
    bool SendFiltered(CConnection* connection, ProxyConnectionState& record, const char* data, size_t length);
    bool Notify(CConnection* connection, uint32_t notification, void* data = nullptr, void* extra = nullptr,
                uint32_t size = 0);

    uint16_t m_Port = 0;
    CProxyCache* m_Cache = nullptr;
    // Idle origin connections of this service's requests.
    OriginConnectionPool m_Origins;
    // The adapter's own section allows the configuration pages.
    bool m_ConfigurationAllowed = false;

    // [PROXYSERVER] "Domains" (a list, or "@file" read when the settings
    // change) and the "ProxyAusnahme" expressions, as the settings now stand.
    struct UrlLists {
        std::vector<std::string> domains;
        std::vector<std::string> exceptions;
    };
    static UrlLists ReadUrlLists(ConfigStore& config);
    std::shared_ptr<const UrlLists> CurrentUrlLists();
    ConfigFollower<UrlLists> urlLists_{&CProxyServer::ReadUrlLists};
};

// Shared by the proxy services of a pass: built by the first, freed by the last.
extern int g_ProxyInstanceCount;
extern CHttpIsapi* g_ProxyFilterHost;
