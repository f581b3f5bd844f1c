// Reading and routing a proxy request: everything before the connect.
#include "foundation/CConfig.h"
#include "foundation/PatternMatch.h"
#include "foundation/StringHelpers.h"
#include "foundation/UrlCoding.h"
#include "http/CHttpIsapi.h"
#include "http/CHttpServer.h"
#include "foundation/Base64.h"
#include "platform/Clocks.h"
#include "platform/IsapiConstants.h"
#include "proxy/CProxyServer.h"
#include "proxy/ProxyConnectionState.h"
#include "server/BoundedRelay.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/ProcessGlobals.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

using State = ProxyConnectionState;

// The largest body taken as a query for command URLs: 1023 bytes still count, 1024 leave the query
// empty.
constexpr size_t kMaxFormQuery = 1023;
const char* const kBadRequest = "Messages\\BadRequest.htm";
const char* const kNoPermit = "Messages\\NoPermit.htm";

bool IsConnect(const CHttpHeader& header) { return std::strcmp(header.GetMethod(), "CONNECT") == 0; }

// This server's names, in the order they are tried.
std::vector<std::string> OwnNames(CConfig& config) {
    std::vector<std::string> names;
    std::string list;
    if (config.GetValue("HTTPHOST", nullptr, list)) CConfig::SplitConfigList(list, names);
    list.clear();
    if (config.GetValue("SERVERADAPTER", "ServerIp", list)) CConfig::SplitConfigList(list, names);
    // These three are added whatever the configuration holds, so the list is never empty. A name
    // listed twice does no harm, as the search stops at its first match.
    names.push_back(g_LocalHostName);
    names.push_back("127.0.0.1");
    names.push_back(CProxyServer::kInternalHostName);
    return names;
}

// The prefix is 12 characters long, so path[12] is the first one after it. "/ixta-intern" and
// "/ixta-intern/a.gif" match, "/ixta-internal" doesn't.
bool EntersInternTree(const std::string& path) {
    return path.rfind("/ixta-intern", 0) == 0 && (path.size() == 12 || path[12] == '/');
}

// Browsers remember a login by its realm. With NewProxyRealm set to 1 the realm carries the
// current time and so differs from second to second, which makes them ask the user again.
std::string RealmLine() {
    if (CConfig().GetLong("USERRIGHTS", "NewProxyRealm") != 1)
        return "Proxy-Authenticate: Basic realm=\"Ixta Server\"";
    const std::time_t now = static_cast<std::time_t>(platform::WallSeconds());
    std::tm local{};
    localtime_r(&now, &local);
    // The finished line has 65 characters, well within the buffer; strftime leaves the contents
    // undefined when the text doesn't fit.
    char line[128];
    std::strftime(line, sizeof line, "Proxy-Authenticate: Basic realm=\"Ixta Server %H:%M:%S %d:%m:%Y\"", &local);
    return line;
}

} // namespace

// Takes in one piece per call and returns 1 until the head is complete, then hands over to
// RouteRequest in the same call.
int CProxyServer::ReadRequest(CConnection* connection, ProxyConnectionState& record) {
    CHttpHeader& header = record.header;
    if (!header.IsComplete()) {
        char buffer[kStepBuffer];
        int32_t count = 0;
        // Bytes that came in behind the previous request go first; reading the socket before them
        // would mix up the order of the requests.
        if (!record.ahead.empty()) {
            // One byte stays free for the terminator set below.
            count = static_cast<int32_t>(std::min<size_t>(record.ahead.size(), kStepBuffer - 1));
            std::memcpy(buffer, record.ahead.data(), static_cast<size_t>(count));
            record.ahead.erase(0, static_cast<size_t>(count));
        } else {
            count = connection->clientSocket.Read(buffer, kStepBuffer - 1);
        }
        // -1 means nothing has come yet, which is an error only once the timer has run out.
        if (count == -1) {
            if (!connection->timer.Expired()) return 1;
            // A kept connection whose next request never came ends quietly.
            if (record.keptAlive && header.GetRawLength() == 0) {
                record.state = State::kClose;
                return 1;
            }
            return AnswerPage(connection, record, 408, kBadRequest, false);
        }
        // 0 means the client has closed its side, so nobody is left to read an error page.
        if (count == 0 || connection->timer.Expired()) {
            record.state = State::kClose;
            return 1;
        }
        buffer[count] = '\0';
        uint32_t length = static_cast<uint32_t>(count);
        // The filters may rewrite the buffer and its length, so Parse works with length and not
        // with count.
        if (!Notify(connection, win::SF_NOTIFY_READ_RAW_DATA, buffer, &length, kStepBuffer)) return 1;
        if (!header.Parse(buffer, length)) {
            // Checked while the head is still incomplete, or a client could send one without end
            // and have it all kept. The check further down catches a head that is completed by the
            // very piece that takes it over the limit.
            if (header.GetRawLength() > kMaxHeadBytes) return AnswerPage(connection, record, 400, kBadRequest, true);
            return 1;
        }
    }
    // A head whose fields or length readers could take apart in different
    // ways is refused: the origin, and the next user of its connection,
    // would see another request than the one the proxy checked. An HTTP/1.1
    // request names its host in a Host field too, also beside an absolute URL.
    if (header.GetHeadLength() > kMaxHeadBytes || header.IsMalformed() || header.LacksHost())
        return AnswerPage(connection, record, 400, kBadRequest, true);
    return RouteRequest(connection, record);
}

// The steps run from local to remote: command URLs, OPTIONS for the proxy itself, own host names,
// then login, URL lists, cache and connect. Each may answer and end the request, so a later one
// can rely on the earlier ones having let it pass.
int CProxyServer::RouteRequest(CConnection* connection, ProxyConnectionState& record) {
    CHttpHeader& header = record.header;
    if (!Notify(connection, win::SF_NOTIFY_PREPROC_HEADERS)) return 1;

    std::string query = header.GetQuery();
    // A short form body stands in for a missing query, so a command form may be sent by GET or
    // POST.
    if (query.empty() && header.GetContentLength() != 0 && header.GetBodyLength() <= kMaxFormQuery)
        query.assign(header.GetBody(), header.GetBodyLength());
    std::string page;
    std::string target;
    // Asked before the host is looked at, so a command path counts whatever host the URL names.
    if (HandleCommandUrl(header.GetPath(), query, page, connection, &target)) {
        // The page a login form asked to go to next, as a refresh line the
        // browser follows; its text can't add a line of its own.
        const std::string refresh = target.empty() ? std::string() : "Refresh: 0; URL=" + StrPrintable(UrlDecode(target).substr(0, 2048));
        return AnswerPage(connection, record, 200, page.c_str(), true, "", refresh.empty() ? nullptr : refresh.c_str());
    }

    std::string url;
    header.GetUrl(url);
    // "*" means the proxy itself and names no host, so it must be answered before the host check
    // refuses it.
    if (url == "*" && StrEqualsNoCase(header.GetMethod(), "OPTIONS")) return AnswerOptions(connection, record);
    if (!header.GetHostAndPort(record.host, record.port) || record.host.empty())
        return AnswerPage(connection, record, 400, kBadRequest, false);
    // A body whose end can't be told apart from the next request is refused.
    if (!record.requestBody.FrameRequest(header, record.bodyStart, record.ahead))
        return AnswerPage(connection, record, 400, kBadRequest, true);
    // The origin names the resource by the URL's host, as the cache does: a
    // Host of the client's choosing would fetch another site's page under this URL.
    if (!IsConnect(header)) {
        // Read out before the Host fields are removed, so that the text can't depend on a field
        // already gone. Removing first and setting afterwards leaves exactly one.
        const std::string authority = header.GetHostAndPortText();
        header.RemoveHeaders("Host:");
        header.SetHeader("Host:", authority.c_str());
    }

    CConfig config;
    // A port of 0 means the URL named none.
    const uint16_t port = record.port ? record.port : 80;
    // With TLS on the configuration port, nothing reaches it in the clear.
    if (g_ConfigPort && port == g_ConfigPort && config.GetLong("ALLGEMEIN", "HttpsConfig") == 1) {
        record.state = State::kClose;
        return 1;
    }
    if (header.GetScheme() == "HTTP" || IsConnect(header)) {
        // Comes before Authorize, so requests handed to this machine's own web servers need no
        // proxy login. A negative result means the request goes on through the proxy.
        const int routed = RouteOwnName(connection, record);
        if (routed >= 0) return routed;
    }

    bool finished = false;
    if (!Authorize(connection, record, finished)) return 1;

    // Only the wish from the configuration; StartConnect may still decide on a direct connection.
    record.useMasterProxy = config.GetLong("PROXYSERVER", "UseMasterProxy") == 1;
    // Every such field: a second one would carry the proxy login on to the origin.
    if (!record.useMasterProxy || config.GetLong("PROXYSERVER", "ForwardAuthorization") == 0)
        header.RemoveHeaders("Proxy-Authorization:");
    // This field concerns only the client and this proxy. Both removals must stay behind
    // Authorize, which reads the login from the header.
    header.RemoveHeaders("Proxy-Connection:");

    // Has to follow Authorize, since the list of a user can only be found once the login is
    // settled.
    const int refused = CheckUrlLists(connection, record);
    if (refused >= 0) return refused;
    CacheIntake(record);
    return StartConnect(connection, record);
}

// The head is built without kBlankLine because two more fields are appended here, the last of them
// with the blank line that ends the head.
int CProxyServer::AnswerOptions(CConnection* connection, ProxyConnectionState& record) {
    record.status = 200;
    record.state = State::kClose;
    std::string answer;
    BuildResponseHeader(answer, record.header.version >= 10 ? record.header.version : 10, 200, 0, "", kClose,
                        kNoTime);
    answer += "Allow: GET, HEAD, POST, CONNECT\r\nContent-Length: 0\r\n\r\n";
    SendFiltered(connection, record, answer.data(), answer.size());
    return 1;
}

// Returns -1 when the request stays with the proxy, otherwise the result of an answer or hand-off.
// A CONNECT to the own HTTPS port also gives -1, but with ownTarget set and the host replaced.
int CProxyServer::RouteOwnName(CConnection* connection, ProxyConnectionState& record) {
    CConfig config;
    const std::vector<std::string> names = OwnNames(config);
    auto deciding = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
        return !name.empty() && name.size() == record.host.size() && StrCompareNoCase(name, record.host.c_str()) == 0;
    });
    if (deciding == names.end()) return -1;
    const bool internal = StrEqualsNoCase(*deciding, kInternalHostName);
    const uint16_t port = record.port ? record.port : 80;
    const bool webPort = (g_HttpPort && port == g_HttpPort) || (g_ConfigPort && port == g_ConfigPort) ||
                         (g_HttpsPort && port == g_HttpsPort);
    // An own name on some other port, say 8080 with no web server of this program there, is
    // fetched like any host. The internal name is accepted on every port.
    if (!webPort && !internal) return -1;

    if (IsConnect(record.header)) {
        // A tunnel to this machine leads only to its own HTTPS port.
        if (!g_HttpsPort || port != g_HttpsPort) return AnswerPage(connection, record, 403, kNoPermit, true);
        uint16_t localPort = 0;
        // The name is replaced by the address on which this client reached the proxy, and
        // StartConnect then connects there.
        connection->clientSocket.GetLocalAddress(record.host, localPort);
        record.ownTarget = true;
        return -1;
    }
    const bool toHttpServer = g_HttpPort && port == g_HttpPort;
    // Everything not meant for the HTTP port goes to the configuration server, also the internal
    // name with a port that belongs to neither.
    CHttpServer* server = toHttpServer ? g_HttpServer : g_ConfigServer;
    if (!server) {
        record.state = State::kClose;
        return 1;
    }
    // The configuration pages only where the adapter offers them; the
    // internal icons everywhere.
    if (!toHttpServer && !m_ConfigurationAllowed && !EntersInternTree(record.header.GetPath()))
        return AnswerPage(connection, record, 403, kNoPermit, true);
    return HandOff(connection, record, toHttpServer);
}

// Turns the proxy request into one for an origin server, swaps the connection's record and feeds
// the request to the web server's header as if it had been read from the socket. All refusals come
// before the swap, because AnswerPage needs the proxy's record.
int CProxyServer::HandOff(CConnection* connection, ProxyConnectionState& record, bool toHttpServer) {
    CHttpHeader& header = record.header;
    std::string request;
    if (!header.BuildOriginRequest(request)) return AnswerPage(connection, record, 400, kBadRequest, true);
    request.append(header.GetBody(), header.GetBodyLength());
    // Bytes behind the body belong to the client's next request. They travel along and come back
    // through StepHandedOff.
    request += header.GetBytesAfterBody();
    // The limit covers body and following bytes too, not the head alone.
    if (request.size() > kMaxHeadBytes) return AnswerPage(connection, record, 400, kBadRequest, true);

    // The web server's record takes the place of this one; the proxy stays
    // the connection's owner and steps it through the web server.
    header.Reset();
    CleanUpConnectionParam(connection);
    auto web = CreateHttpRequestState();
    web->dialUp = connection->localAddress == GetDialUpAddress();
    // Replaces the proxy's record: record and header must not be used from here on. What is still
    // needed was copied into request before.
    connection->state = std::move(web);
    connection->name = "Http Server";
    // HandOffServer picks the server by this port in every later step.
    connection->localPort = toHttpServer ? g_HttpPort : g_ConfigPort;
    connection->timer.Start(CHttpServer::kRequestTimeout);

    // Leaves at least one spare byte and gives filters room to lengthen the request: 300 bytes get
    // a buffer of kStepBuffer, provided that is larger than 301.
    const size_t capacity = std::max<size_t>(request.size() + 1, kStepBuffer);
    // Taken before the resize, after which size() would give the capacity instead of the request's
    // length.
    uint32_t length = static_cast<uint32_t>(request.size());
    request.resize(capacity);
    // These are the web server's filters; the proxy's own saw the bytes in ReadRequest.
    if (!CallFilters(g_HttpIsapi, connection, win::SF_NOTIFY_READ_RAW_DATA, request.data(), &length,
                     static_cast<uint32_t>(capacity)))
        return 1;
    // The web server finds the head complete and goes on from there.
    connection->State<HttpRequestState>()->header.Parse(request.data(), length);
    return 1;
}

// Relies on the localPort set by HandOff; a port other than the HTTP one means the configuration
// server.
CHttpServer* CProxyServer::HandOffServer(CConnection* connection) const {
    if (g_HttpPort && connection->localPort == g_HttpPort) return g_HttpServer;
    return g_ConfigServer;
}

// Steps a connection that HandOff gave to a web server, until an answered request lets the proxy
// take it back.
int CProxyServer::StepHandedOff(CConnection* connection, HttpRequestState& web) {
    CHttpServer* server = HandOffServer(connection);
    if (!server) return 0;
    // An answered request on a kept connection: the client's next request
    // is the proxy's again.
    if (web.state == HttpRequestState::kKeepAlive && !web.closeAfterAnswer && web.bodyLeft == 0) {
        // Copied before the clean-up, since web is part of the state replaced below.
        const std::string pending = web.header.GetBytesAfterBody();
        server->CleanUpConnectionParam(connection);
        auto record = CreateProxyConnectionState();
        record->ahead = pending;
        // With this mark, ReadRequest closes quietly instead of answering 408 if no further
        // request comes.
        record->keptAlive = true;
        connection->state = std::move(record);
        connection->name = "Proxy Server";
        // Name, port and timer are set back to the proxy's values, undoing what HandOff changed.
        connection->localPort = m_Port;
        connection->timer.Start(kRequestTimeout);
        return 1;
    }
    return server->HandleConnection(connection);
}

// True lets the request go on. On false the request is over: either a filter stopped it or the 407
// page was sent.
bool CProxyServer::Authorize(CConnection* connection, ProxyConnectionState& record, bool& finished) {
    std::string password;
    const std::string value = record.header.GetHeader("Proxy-Authorization:");
    DecodeProxyAuthorization(value, record.user, password);
    const size_t blank = value.find(' ');
    // The authentication filters are asked only if the decoded part holds a colon, as in
    // "user:pw". A bare name or a scheme without data passes them by.
    const bool withPassword = blank != std::string::npos && DecodeBase64(value.substr(blank + 1)).find(':') != std::string::npos;
    // User and password go by address, so a filter can put others in their place before the login
    // below.
    if (withPassword && !Notify(connection, win::SF_NOTIFY_AUTHENTICATION, &record.user, &password)) {
        finished = true;
        return false;
    }
    // A client that already has the right needs no login, and a wrong password sent along is then
    // neither tested nor counted.
    if (CheckRights(connection, kRightsIndex)) return true;
    // A blocked login goes straight to the 407 answer: the password isn't tried and no further
    // failure is added.
    if (!record.user.empty() && !IsLoginBlocked(connection, record.user)) {
        // A correct login without the right to use the proxy also counts as a failure.
        if (m_Rights.Login(connection, record.user, password) && CheckRights(connection, kRightsIndex)) {
            ClearLoginFailures(connection, record.user);
            if (!Notify(connection, win::SF_NOTIFY_AUTH_COMPLETE)) {
                finished = true;
                return false;
            }
            return true;
        }
        AddLoginFailure(connection, record.user);
    }
    uint32_t reason = win::SF_DENIED_BY_CONFIG;
    record.status = 407;
    if (!Notify(connection, win::SF_NOTIFY_ACCESS_DENIED, &reason)) {
        finished = true;
        return false;
    }
    const std::string realm = RealmLine();
    // The realm line is what makes the browser ask for a login and repeat the request with it.
    AnswerPage(connection, record, 407, "Messages\\NotAllowed.htm", true, nullptr, realm.c_str());
    finished = true;
    return false;
}

// Two filters apply in turn, the proxy's own list and then, with user rights active, that of the
// user. Both test the same normalised URL, and either can refuse. Returns -1 if neither does.
int CProxyServer::CheckUrlLists(CConnection* connection, ProxyConnectionState& record) {
    CConfig config;
    std::string url;
    record.header.GetUrl(url);
    const std::string normalised = NormaliseUrl(url);
    if (!IsUrlAllowed(normalised, CurrentUrlLists()->domains, config.GetLong("PROXYSERVER", "AllowDisallow")))
        return AnswerPage(connection, record, 403, kNoPermit, true);
    if (config.GetLong("USERRIGHTS", "ActivateUserRights") == 1) {
        std::vector<std::string> patterns;
        int mode = 0;
        if (m_Rights.GetUrlFilter(connection, patterns, mode) && !IsUrlAllowed(normalised, patterns, mode))
            return AnswerPage(connection, record, 403, kNoPermit, true, url.c_str());
    }
    return -1;
}

// Settles whom to connect to, takes a relay place and queues the look-up; the connect itself
// follows in later steps.
int CProxyServer::StartConnect(CConnection* connection, ProxyConnectionState& record) {
    CHttpHeader& header = record.header;
    CConfig config;
    std::vector<std::string> master;
    if (record.useMasterProxy) {
        if (config.GetLong("PROXYSERVER", "OnlyHttpMasterProxy") == 1 && header.GetScheme() != "HTTP")
            record.useMasterProxy = false;
        else if (RegexListMatch(CurrentUrlLists()->exceptions, record.host))
            record.useMasterProxy = false;
        std::string text = g_MasterProxy.Get();
        // The entries are host, port, user and password, in this order.
        CConfig::SplitConfigList(text, master);
        // Without both host and port the master proxy is dropped and the request goes out
        // directly.
        if (master.size() < 2 || master[0].empty() || master[1].empty()) record.useMasterProxy = false;
    }
    if (record.useMasterProxy) {
        record.connectHost = master[0];
        record.connectPort = static_cast<uint16_t>(ReadDecimal(master[1].c_str()));
        // The login is sent only if both user and password are given.
        if (master.size() > 3 && !master[2].empty() && !master[3].empty()) {
            const std::string login = "Basic " + EncodeBase64(master[2].substr(0, 255) + ":" + master[3].substr(0, 255));
            header.SetHeader("Proxy-Authorization:", login.c_str());
        }
    } else {
        // Only for direct connections, since a master proxy receives the URL as it is and fetches
        // it itself.
        if (const int refused = CheckFetcherRequest(connection, record); refused >= 0) return refused;
        record.connectHost = record.host;
        record.connectPort = record.port ? record.port : 80;
    }
    // The place is taken before the look-up is queued, so a client refused
    // for its many relays queues no look-up either. No page: a client
    // refused so gets only the status.
    if (!record.relayPlace) record.relayPlace = BoundedRelay::Admit(*connection);
    if (!record.relayPlace) return AnswerPage(connection, record, 503, nullptr, true);
    connection->timer.Start(kRequestTimeout);
    // The callback keeps the id and not the pointer, because the connection may be gone by the
    // time the look-up ends on another thread.
    const uint64_t id = connection->id;
    record.lookup = CHostResolver::Start(record.connectHost, connection->peerAddress, [id] { CServer::WakeFromAnyThread(id); });
    record.state = State::kConnect;
    record.subStep = 1;
    return 1;
}
