#pragma once
// The HTTP proxy's record of one connection: the request being routed and
// relayed and everything its steps carry between them. A kept connection
// gets a fresh record for each request.
#include "foundation/CTimer.h"
#include "http/CHttpHeader.h"
#include "http/HttpHeadEnd.h"
#include "http/IsapiFilterRequest.h"
#include "proxy/CFtpProxy.h"
#include "proxy/CGopherProxy.h"
#include "proxy/HttpBodyFraming.h"
#include "proxy/OriginConnectionPool.h"
#include "proxy/RightsRecheck.h"
#include "server/CHostResolver.h"
#include "server/ClientAddressLimit.h"
#include "server/ConnectionState.h"

#include <cstdint>
#include <memory>
#include <string>

struct ProxyCacheEntry;

struct ProxyConnectionState : ConnectionState, IsapiFilterRequest {
    // State numbers of the connection.
    enum : int32_t {
        kReadRequest = 0,
        kConnect = 1,  // resolving the target, then connecting
        kSend = 2,     // request upstream, or the CONNECT answer
        kExchange = 3, // request body up, response head gathered
        kRelay = 4,    // response body down
        kTunnel = 5,   // CONNECT: both directions
        kFtpConversation = 10, // ftp://: the fetcher's dialogue, its output passed on
        kFtpOutput = 11,       // the rest of the fetcher's output
        kGopherRequest = 20,   // gopher://: the selector line
        kGopherData = 21,      // the item, passed on as it comes
        kGopherOutput = 22,    // the rest of the fetcher's output
        kClose = -1,
    };

    int32_t state = kReadRequest;
    CHttpHeader header;
    // Target of the request: the URL's host or the CONNECT authority; for a
    // CONNECT to one of this server's own names, the client connection's local address.
    std::string host;
    // The URL's port; 0 (none in an http URL) means 80.
    uint16_t port = 0;
    // The proxy login's user name, for the log.
    std::string user;
    // The request goes through the master proxy.
    bool useMasterProxy = false;
    // Status and body bytes for the log.
    int32_t status = 0;
    int64_t bytesSent = 0;
    // Origin bytes gathered until the response head is whole.
    std::string responseHead;
    // The cache manager's entry for this request (it frees it), whether the
    // response comes from the cache file, and whether that copy closes the connection.
    ProxyCacheEntry* cacheEntry = nullptr;
    bool serveFromCache = false;
    bool closeAfterResponse = false;
    // A chunked body going to an HTTP/1.0 client, cached or relayed: its
    // data alone, ended by the close.
    bool dechunk = false;
    // A cached chunked body going to an HTTP/1.1 client as it is stored: its
    // framing is read again on the way out (a copy stored before its lines
    // were judged may hold a lone CR), and it ends where that breaks.
    bool checkChunks = false;
    HttpBodyFraming clientChunks;
    // The next check of the client's right while the request relays.
    CTimer rightsTimer{RightsRecheck::kInterval};
    // Where a relay state stands, for the failure line.
    int32_t subStep = 0;
    // How far a fetcher's head has come: a HEAD request gets the fetcher's
    // output up to its end.
    HttpHeadEnd fetcherHead;

    // The name being looked up before the connect, and where to connect.
    std::shared_ptr<CHostResolver::Lookup> lookup;
    std::string connectHost;
    uint16_t connectPort = 0;
    // A CONNECT to this server's own HTTPS port: the one target on this machine allowed.
    bool ownTarget = false;
    // Where the upstream connection leads and comes from, for keeping it after the exchange.
    OriginConnectionPool::Key originKey;
    // The client address's place for the upstream connection (BoundedRelay::Admit).
    ClientAddressLimit::Slot relayPlace;
    // The upstream connection was kept from an earlier exchange.
    bool originReused = false;
    // The exchange so far leaves its upstream connection fit for the next request.
    bool originKeeps = false;
    // The request as sent on a kept connection, until its answer begins: a
    // server may close a kept connection just as the request goes out, or
    // answer with bytes left from an earlier exchange, and the request (one
    // that may be sent twice) then goes once more on a fresh one.
    std::string replay;
    // Where the request's and the response's bodies end.
    HttpBodyFraming requestBody;
    HttpBodyFraming responseBody;
    // Request body bytes that came with the head, sent upstream behind it.
    std::string bodyStart;
    // Client bytes that followed this request (the next one, pipelined) and
    // wait until this response is delivered.
    std::string ahead;
    // The connection carries the client's next request after this response.
    bool keepClient = false;
    // The record follows an earlier request on the same connection.
    bool keptAlive = false;
    // The fetchers of ftp:// and gopher:// URLs.
    std::unique_ptr<CFtpProxy> ftp;
    std::unique_ptr<CGopherProxy> gopher;

    CHttpHeader& FilterHeader() override { return header; }
    std::string* FilterPath() override { return nullptr; }
    std::string& FilterUser() override { return user; }
    int32_t FilterStatus() const override { return status; }
    void SetFilterStatus(int32_t value) override { status = value; }
    int64_t BytesSent() const override { return bytesSent; }
    void AddBytesSent(int64_t count) override { bytesSent += count; }
    void FinishByFilter(bool) override { state = kClose; }

    std::string StateDump() const override;
    int64_t ProgressMark() const override { return static_cast<int64_t>(state) * 64 + subStep; }
};

std::unique_ptr<ProxyConnectionState> CreateProxyConnectionState();
