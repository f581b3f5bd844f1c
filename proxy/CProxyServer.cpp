/*
 * Listens for proxy clients and drives each connection as a state machine: CreateConnection
 * attaches a record, and a HandleConnection call does one step for the state that record holds,
 * after checking that the client is still there and still has its right. A connection whose state
 * object is an HttpRequestState is stepped and cleaned up by the web server instead.
 * CleanUpConnectionParam reads the state for the log, so it has to run before
 * DeleteConnectionParam destroys it. All instances share one filter host, kept by a count. The
 * URL, login and exception helpers are static and work on their arguments alone.
 */
#include "proxy/CProxyServer.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/FileLines.h"
#include "foundation/PatternMatch.h"
#include "foundation/StringHelpers.h"
#include "http/CHttpIsapi.h"
#include "http/CHttpServer.h"
#include "foundation/Base64.h"
#include "platform/IsapiConstants.h"
#include "proxy/CProxyCache.h"
#include "proxy/ProxyConnectionState.h"
#include "proxy/RightsRecheck.h"
#include "server/CConnection.h"
#include "server/EnglishDates.h"
#include "server/OwnNetworks.h"
#include "server/CServer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

int g_ProxyInstanceCount = 0;
CHttpIsapi* g_ProxyFilterHost = nullptr;

namespace {

constexpr uint32_t kMaxDomainLine = 1024;
// Bounds the encoded login text before it is decoded, so a huge header value can't make a huge
// copy.
constexpr size_t kMaxCredentials = 65535;

// The cut comes before StrPrintable, so the limit counts bytes of the raw text.
std::string Clip(const std::string& text, size_t limit) { return StrPrintable(text.substr(0, limit)); }

// An absent field is logged as "-", which keeps the number of fields in a log line the same.
std::string OrDash(const char* text) { return *text ? std::string(text) : std::string("-"); }

// "Domains" holds either the entries themselves or "@" and the name of a file with one entry per
// line. A missing setting gives an empty list, whose meaning IsUrlAllowed decides by its mode.
std::vector<std::string> ReadDomainList(ConfigStore& config) {
    std::vector<std::string> list;
    std::string domains;
    if (!config.GetValue("PROXYSERVER", "Domains", domains)) return list;
    if (!domains.empty() && domains[0] == '@') {
        // A file that can't be read leaves the list empty.
        ReadFileLines(domains.substr(1), kMaxDomainLine, [&list](const std::string& line) {
            // Empty lines and "#" comments are left out. Other lines are taken whole and are not
            // split as a list in the setting is.
            if (!line.empty() && line[0] != '#') list.push_back(line);
        });
        return list;
    }
    ConfigStore::SplitConfigList(domains, list);
    return list;
}

// The parameter is unsigned so that bytes from 0x80 up compare as large values and fall outside
// the ranges, whatever the sign of char.
bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Setting bit 0x20 folds upper case onto lower: 'F' (0x46) becomes 'f' (0x66) and gives 15.
    // Digits have been answered before this.
    const char lower = static_cast<char>(c | 0x20);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// Escapes that stand for unreserved characters mean the same as the characters.
std::string DecodeUnreserved(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape cut off by the end of the text, such as "%4", fails this test and is copied as
        // it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            // "%7E" gives 7 * 16 + 14 = 126, '~', and is decoded. "%2F" is '/', which is reserved,
            // so it stays escaped and can't turn into a path separator.
            if (high >= 0 && low >= 0 && IsUnreserved(static_cast<unsigned char>(high * 16 + low))) {
                out += static_cast<char>(high * 16 + low);
                // Skips the two digits; the loop's own step passes the '%'. Decoded output is not
                // looked at again, so "%2541" stays "%2541".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// "user@Host.:80" → "user@host:80".
std::string NormaliseAuthority(const std::string& authority) {
    // The last '@' ends the user info, so an earlier one stays part of it. The user info keeps its
    // case and its escapes.
    const size_t at = authority.rfind('@');
    const std::string userInfo = at == std::string::npos ? std::string() : authority.substr(0, at + 1);
    // Decoding has to come before lowering: "%41.example" first becomes "A.example", then
    // "a.example".
    std::string host = StrToLower(DecodeUnreserved(at == std::string::npos ? authority : authority.substr(at + 1)));
    std::string port;
    // A host with ']' is a bracketed IPv6 address, whose colons are no port mark, so it is left
    // whole. The port has to come off before the trailing dots can be seen at the host's end.
    if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
        port = host.substr(colon);
        host.erase(colon);
    }
    while (!host.empty() && host.back() == '.') host.pop_back();
    return userInfo + host + port;
}

} // namespace

CProxyServer::CProxyServer(uint32_t address, uint16_t port) : m_Port(port) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_StreamService = 1;
    // Only a proxy that serves takes the cache: a failed port throws before
    // the destructor could let it go again, and a cache never let go keeps
    // its index open (and its thread working on the folder) for good.
    m_Cache = CProxyCache::Acquire();

    CConfig config;
    in_addr own{address};
    // inet_ntoa writes to a static buffer that a later call overwrites, so the text is copied at
    // once. It expects the address in network byte order.
    const std::string adapter = inet_ntoa(own);
    // The loopback adapter may use the configuration pages without a setting; another adapter
    // needs Configuration=1 in the section named after its address.
    m_ConfigurationAllowed = adapter == "127.0.0.1" || config.GetLong(adapter.c_str(), "Configuration") == 1;

    // The old count is tested: the first instance reads 0 and builds the filter host, later ones
    // only raise the count and use the same host.
    if (g_ProxyInstanceCount++ != 0) return;
    g_ProxyFilterHost = new CHttpIsapi(true);
}

CProxyServer::UrlLists CProxyServer::ReadUrlLists(ConfigStore& config) {
    UrlLists lists;
    lists.domains = ReadDomainList(config);
    std::string exceptions;
    if (config.GetValue("PROXYSERVER", "ProxyAusnahme", exceptions)) lists.exceptions = ExceptionExpressions(exceptions);
    return lists;
}

std::shared_ptr<const CProxyServer::UrlLists> CProxyServer::CurrentUrlLists() {
    CConfig config;
    // The caller holds a shared pointer, so the lists it is reading stay alive and unchanged even
    // when newer settings replace them.
    return urlLists_.Current(config);
}

bool CProxyServer::GetOrgStatusCodes() { return CConfig().GetLong("PROXYSERVER", "OrgStatusCodes") == 1; }

CProxyServer::~CProxyServer() {
    CProxyCache::Release();
    // Pairs with the constructor's increment. The host goes with the last instance, and a later
    // first instance builds a new one.
    if (--g_ProxyInstanceCount != 0) return;
    delete g_ProxyFilterHost;
    g_ProxyFilterHost = nullptr;
}

CConnection* CProxyServer::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Proxy Server";
    // In a tunnel the client's end of sending goes on to the origin; every
    // other exchange takes it for the client's leaving (ClientGone).
    connection->clientSocket.AllowHalfClose();
    auto record = CreateProxyConnectionState();
    // With rights off the proxy serves only the machine's own networks; an
    // open proxy would carry anybody's traffic under this machine's address.
    const bool rightsOn = CConfig().GetLong("USERRIGHTS", "ActivateUserRights") == 1;
    // The refused client still gets a connection, but its record starts in kClose: the first
    // HandleConnection skips the client and rights checks and goes to CloseStep without reading a
    // request.
    if (!rightsOn && !IsOnOwnNetworks(connection->peerAddress)) record->state = ProxyConnectionState::kClose;
    connection->state = std::move(record);
    return connection;
}

// Does one step and returns. 0 is answered where nothing is left to do, 1 where a later call still
// has to go on or to close.
int CProxyServer::HandleConnection(CConnection* connection) {
    // The type of the state object tells who owns the connection. After a hand-off to the web
    // server it is no longer a ProxyConnectionState, so this test comes first.
    if (auto* web = dynamic_cast<HttpRequestState*>(connection->state.get())) return StepHandedOff(connection, *web);
    auto* record = connection->State<ProxyConnectionState>();
    if (!record) return 0;
    using State = ProxyConnectionState;
    if (record->state != State::kClose && ClientGone(connection, *record)) {
        // While a request is still being read there is no request to end for the filters; they
        // hear only of the session's end.
        if (record->state != State::kReadRequest) Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        Notify(connection, win::SF_NOTIFY_END_OF_NET_SESSION);
        return 0;
    }
    // On false the state is already kClose, so the next call runs CloseStep.
    if (!StillGranted(connection, *record)) return 1;
    switch (record->state) {
    case State::kReadRequest: return ReadRequest(connection, *record);
    case State::kConnect: return Connect(connection, *record);
    case State::kSend: return SendRequest(connection, *record);
    case State::kExchange: return Exchange(connection, *record);
    // kRelay serves two sources: the origin's response, or the cached copy once the origin has
    // confirmed it.
    case State::kRelay: return record->serveFromCache ? ServeCached(connection, *record) : Relay(connection, *record);
    case State::kTunnel: return Tunnel(connection, *record);
    case State::kFtpConversation: return FtpConversation(connection, *record);
    case State::kFtpOutput: return FtpOutput(connection, *record);
    case State::kGopherRequest: return GopherRequest(connection, *record);
    case State::kGopherData: return GopherData(connection, *record);
    case State::kGopherOutput: return GopherOutput(connection, *record);
    default: return CloseStep(connection, *record);
    }
}

// Every relay a request opened (a tunnel, a response body, a fetcher's
// output, a copy from the cache) ends at the timed recheck once the client's
// right is gone; the steps before it (reading, resolving, connecting) have
// their own time-outs.
bool CProxyServer::StillGranted(CConnection* connection, ProxyConnectionState& record) {
    using State = ProxyConnectionState;
    switch (record.state) {
    case State::kExchange:
    case State::kRelay:
    case State::kTunnel:
    case State::kFtpConversation:
    case State::kFtpOutput:
    case State::kGopherRequest:
    case State::kGopherData:
    case State::kGopherOutput: break;
    // kClose has to pass here as well: if it were rechecked after the right was lost, CloseStep
    // would never be reached.
    default: return true;
    }
    // The method only picks the name given to the recheck; the right tested is the same for both.
    const bool tunnel = std::strcmp(record.header.GetMethod(), "CONNECT") == 0;
    if (RightsRecheck::StillGranted(connection, record.rightsTimer,
                                    [&] { return CheckRights(connection, kRightsIndex); },
                                    tunnel ? "HTTP-Proxy CONNECT" : "HTTP-Proxy"))
        return true;
    Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
    record.state = State::kClose;
    return false;
}

// A client that has ended its sending before its answer (a browser's stop)
// has left, also when it sent more bytes first (a pipelined request, a body
// nobody asked for): the origin connection and the relay place go back at
// once, not when the origin answers. Its request is read to its end first;
// in a tunnel the end goes on to the origin.
bool CProxyServer::ClientGone(CConnection* connection, ProxyConnectionState& record) {
    CStdSocket& client = connection->clientSocket;
    switch (record.state) {
    case ProxyConnectionState::kReadRequest: return client.PeerLeft();
    case ProxyConnectionState::kTunnel: return client.IsConnectionDropped();
    default: return client.PeerEndArrived();
    }
}

void CProxyServer::CleanUpConnectionParam(CConnection* connection) {
    if (dynamic_cast<HttpRequestState*>(connection->state.get())) {
        if (CHttpServer* server = HandOffServer(connection)) server->CleanUpConnectionParam(connection);
        return;
    }
    auto* record = connection->State<ProxyConnectionState>();
    if (!record) return;
    // A cache entry still held at this point was not finished, so it is abandoned rather than kept
    // as a whole copy.
    CacheDropped(*record);
    try {
        Notify(connection, win::SF_NOTIFY_LOG);
        WriteProxyLog(connection, record->header, record->user, record->status, record->bytesSent);
    } catch (...) {
        // The log is not worth losing the connection's clean-up.
    }
    record->lookup.reset();
    // The tables are freed only after SF_NOTIFY_LOG, the last notification sent here, has gone to
    // the filters.
    record->FreeFilterTables();
}

void CProxyServer::DeleteConnectionParam(CConnection* connection) { connection->state.reset(); }

void CProxyServer::LogConnectionState(CConnection* connection) {
    try {
        // A connection handed to the web server has another state type, so nothing is written for
        // it here.
        if (auto* record = dynamic_cast<ProxyConnectionState*>(connection->state.get()))
            CServer::LogRepeatedFailure("CProxyServer",
                                        CLogFile::TextLine("Proxy-Modul in%.512s", record->StateDump().c_str()));
    } catch (...) {
    }
}

std::string CProxyServer::ProxyLogLine(CConnection* connection, CHttpHeader& header, const std::string& user,
                                       int32_t status, int64_t bytes) {
    std::string host;
    uint16_t port = 0;
    // Without a host there is nothing to name as the target; the empty line tells WriteProxyLog to
    // write nothing.
    if (!header.GetHostAndPort(host, port)) return {};
    const std::string& client = HostNameOf(connection);
    const std::string path = header.GetPath().empty() ? std::string("-") : header.GetPath();
    std::string line = Clip(client, 50) + " - " + Clip(user.empty() ? "-" : user, 30) + " " + AccessLogTime();
    // A port of 0 means that the request named none and is logged as 80, so "example.org" appears
    // as "example.org:80".
    line += " \"" + Clip(header.GetMethod(), 20) + " " + Clip(host, 200) + ":" + std::to_string(port ? port : 80) +
            " " + Clip(path, 1200) + " " + Clip(header.GetVersionToken(), 8) + "\"";
    line += " " + std::to_string(status) + " " + std::to_string(bytes);
    line += " \"" + Clip(OrDash(header.GetHeader("Referer:")), 255) + "\"";
    line += " \"" + Clip(OrDash(header.GetHeader("User-Agent:")), 255) + "\"";
    return line;
}

void CProxyServer::WriteProxyLog(CConnection* connection, CHttpHeader& header, const std::string& user,
                                 int32_t status, int64_t bytes) {
    // Formatted only for a file that is written, the console or a monitor.
    if (!g_LogFile.IsRecorded("Proxy.log")) return;
    const std::string line = ProxyLogLine(connection, header, user, status, bytes);
    if (!line.empty()) g_LogFile.AddLine("Proxy.log", line + "\r\n", true);
}

bool CProxyServer::IsUrlAllowed(const std::string& url, const std::vector<std::string>& list, int mode) {
    for (const std::string& entry : list) {
        const bool exception = !entry.empty() && entry[0] == '+';
        const std::string pattern = "*" + (exception ? entry.substr(1) : entry) + "*";
        if (WildcardMatch(url.c_str(), pattern.c_str())) return mode == 0 || exception;
    }
    // With no match, a list of allowed URLs refuses and a list of refused ones allows. An empty
    // list therefore blocks everything in mode 0 and nothing in the other modes.
    return mode != 0;
}

std::string CProxyServer::NormaliseUrl(const std::string& url) {
    std::string text = url.substr(0, url.find('?'));
    std::string scheme;
    if (size_t mark = text.find("://"); mark != std::string::npos) {
        scheme = StrToLower(text.substr(0, mark)) + "://";
        text.erase(0, mark + 3);
    }
    const size_t slash = text.find('/');
    // Without a slash, as in a CONNECT target "host:443", the whole text is the authority and the
    // rest is empty. The path keeps its case.
    const std::string authority = text.substr(0, slash);
    const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
    return scheme + NormaliseAuthority(authority) + DecodeUnreserved(rest);
}

void CProxyServer::DecodeProxyAuthorization(const std::string& value, std::string& user, std::string& password) {
    // These values stand when there is no blank: the whole text is the user and the password is
    // empty.
    user = value;
    password.clear();
    const size_t blank = value.find(' ');
    if (blank == std::string::npos) return;
    user = DecodeBase64(value.substr(blank + 1, kMaxCredentials));
    // The first colon splits, so a password may hold colons but a user name can't: "Basic dTpw"
    // decodes to "u:p", user "u" and password "p". Without a colon the decoded text is all user.
    const size_t colon = user.find(':');
    if (colon == std::string::npos) return;
    password = user.substr(colon + 1);
    user.erase(colon);
}

std::vector<std::string> CProxyServer::ExceptionExpressions(const std::string& value) {
    std::vector<std::string> list;
    StrSplit(value, list, ",", true);
    for (std::string& entry : list) {
        // Dots have to be escaped before the stars are replaced, or the dot of each new ".*" would
        // be escaped too. "*.lan" becomes "*\.lan" here and ".*\.lan" on the next line.
        StrReplaceAll(entry, ".", "\\.");
        StrReplaceAll(entry, "*", ".*");
    }
    return list;
}

int CProxyServer::AnswerPage(CConnection* connection, ProxyConnectionState& record, int32_t status, const char* page,
                             bool keepStatus, const char* substitution, const char* extraHeader) {
    record.status = status;
    // The page is the last thing this connection sends: the state is set before sending, so the
    // next step closes whether or not the page got through.
    record.state = ProxyConnectionState::kClose;
    // A version below 10, also one never read from a broken head, is answered as 10.
    const int32_t version = record.header.version >= 10 ? record.header.version : 10;
    record.bytesSent = SendMessagePage(connection, version, status, page, g_ProxyFilterHost, keepStatus, substitution,
                                       extraHeader);
    return 1;
}

bool CProxyServer::SendFiltered(CConnection* connection, ProxyConnectionState& record, const char* data,
                                size_t length) {
    // Pieces keep within the buffer size the filters are told: 150000 bytes go as 65536, 65536 and
    // 18928. A length of 0 sends nothing and answers true. record.bytesSent is left to the caller.
    for (size_t offset = 0; offset < length; offset += kStepBuffer) {
        std::string piece(data + offset, std::min<size_t>(kStepBuffer, length - offset));
        if (!FilterRawData(g_ProxyFilterHost, connection, piece, kStepBuffer)) return false;
        // A filter may change a piece or empty it; an emptied piece is skipped and the next one
        // follows.
        if (!piece.empty() && connection->clientSocket.Send(piece.data(), static_cast<int64_t>(piece.size())) < 0) {
            record.state = ProxyConnectionState::kClose;
            return false;
        }
    }
    return true;
}

// For SF_NOTIFY_SEND_RAW_DATA `data` is the buffer, `extra` points to its byte count, which
// filters may change, and `size` is the buffer's full room. Callers must use the count as it
// stands afterwards and stop on false.
bool CProxyServer::Notify(CConnection* connection, uint32_t notification, void* data, void* extra, uint32_t size) {
    return CallFilters(g_ProxyFilterHost, connection, notification, data, extra, size);
}
