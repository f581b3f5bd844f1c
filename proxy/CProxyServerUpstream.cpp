// The upstream half of a proxy request: connect, forward the request,
// gather the response head, relay the framed body or a CONNECT tunnel, and
// start the next request on a kept connection.
#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/StringHelpers.h"
#include "http/CHttpServer.h"
#include "http/HttpHeadEnd.h"
#include "platform/HostNames.h"
#include "platform/IsapiConstants.h"
#include "proxy/CProxyServer.h"
#include "proxy/OriginResponseHead.h"
#include "proxy/ProxyConnectionState.h"
#include "server/BoundedRelay.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/OwnNetworks.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

using State = ProxyConnectionState;

const char* const kBadGateway = "Messages\\BadGateway.htm";

bool IsConnect(const CHttpHeader& header) { return std::strcmp(header.GetMethod(), "CONNECT") == 0; }

// Requests whose connection may serve another request after them: plain
// http:// exchanges with the origin itself.
bool UsesKeptOrigins(ProxyConnectionState& record) {
    return !record.useMasterProxy && !IsConnect(record.header) && record.header.GetScheme() == "HTTP";
}

// A kept connection may have been closed by its server just as the request
// goes out; only a request that may then go again on a fresh one is sent on
// it: one whose method allows sending it twice, held whole for the replay.
bool MayTakeKeptOrigin(ProxyConnectionState& record) {
    return UsesKeptOrigins(record) && record.replay.empty() && record.requestBody.Done() &&
           OriginConnectionPool::IsIdempotent(record.header.GetMethod());
}

// How every answer begins.
constexpr std::string_view kAnswerStart = "HTTP/";

// The first bytes on a connection after a request can begin an answer.
bool BeginsAnswer(const std::string& bytes) {
    const size_t length = std::min(bytes.size(), kAnswerStart.size());
    return std::string_view(bytes).substr(0, length) == kAnswerStart.substr(0, length);
}

// Exchanges after which a server that disagrees on the framing (a body
// behind a HEAD answer, a 204 or a 304) may still send bytes.
bool MaySendLateBytes(ProxyConnectionState& record) {
    return std::strcmp(record.header.GetMethod(), "HEAD") == 0 || record.status == 204 || record.status == 304;
}

// Every request for a host that fails says so, and a client asks for as
// many hosts as it likes: the line is judged by its error, for the client's
// address, whatever host it names.
void LogConnectFailure(const CConnection& connection, int32_t code, const std::string& host) {
    const char* const format = CLanguage::GetText(225, "Netzwerkfehler %i aufgetreten beim connecten zu %.128s");
    char line[512];
    std::snprintf(line, sizeof line, format, code, StrPrintable(host).c_str());
    CServer::LogClientFailure(connection.peerAddress, "CProxyServer", std::string(format) + std::to_string(code), line);
}

} // namespace

int CProxyServer::Connect(CConnection* connection, ProxyConnectionState& record) {
    const bool tunnel = IsConnect(record.header);
    if (record.lookup) {
        if (!record.lookup->Done()) {
            if (connection->timer.Expired())
                return AnswerPage(connection, record, 502, "Messages\\NotConnected.htm", tunnel);
            // The resolver wakes the connection when the name is found.
            connection->activity.AwaitWake();
            return 1;
        }
        if (!record.lookup->Found()) {
            LogConnectFailure(*connection, record.lookup->Error(), record.host);
            record.lookup.reset();
            return AnswerPage(connection, record, 502, "Messages\\URLnotFound.htm", tunnel);
        }
        record.connectHost = platform::FormatIPv4(record.lookup->Address());
        record.lookup.reset();
        return ConnectResolved(connection, record);
    }
    const int connected = connection->secondSocket ? connection->secondSocket->IsConnected() : -1;
    if (connected == 1) {
        record.state = State::kSend;
        return 1;
    }
    if (connected == 0 && !connection->timer.Expired()) return 1;
    connection->secondSocket.reset();
    return AnswerPage(connection, record, 502, "Messages\\NotConnected.htm", tunnel);
}

int CProxyServer::ConnectResolved(CConnection* connection, ProxyConnectionState& record) {
    const bool tunnel = IsConnect(record.header);
    // The daemon's own addresses are no target: a client could reach what
    // listens only for this machine. Judged on the address the name gave.
    if (!record.useMasterProxy && !record.ownTarget && IsOnThisMachine(record.connectHost))
        return AnswerPage(connection, record, 403, "Messages\\NoPermit.htm", true);
    std::string adapter;
    if (!FindLocalAdapter(record.connectHost, adapter)) {
        if (!DialOnDemand(0, 0, 0)) return AnswerPage(connection, record, 502, "Messages\\NoOnline.htm", false);
        adapter = GetDialUpAddress();
    }
    if (IsDialLocked() && CConfig().GetLong("RASPARAMETER", "UseRas") >= 1)
        return AnswerPage(connection, record, 502, "Messages\\RAS_closed.htm", false);
    record.originKey = {record.connectHost, record.connectPort, adapter, connection->peerAddress, record.user};
    connection->timer.Start(kRequestTimeout);
    record.subStep = 2;
    // A request sent again after a kept connection failed goes on a fresh one.
    if (MayTakeKeptOrigin(record)) {
        if (auto kept = m_Origins.Take(record.originKey)) {
            connection->secondSocket = std::move(kept);
            record.originReused = true;
            record.state = State::kSend;
            return 1;
        }
    }
    try {
        auto socket = std::make_unique<CStdSocket>();
        socket->CreateOutgoing(adapter.empty() ? std::string("0.0.0.0") : adapter);
        connection->secondSocket = std::move(socket);
        const int result = connection->secondSocket->Connect(record.connectHost.c_str(), record.connectPort);
        if (result == 1) record.state = State::kSend;
        return 1;
    } catch (const CSocketError& error) {
        LogConnectFailure(*connection, error.GetErrorCode(), record.host);
        connection->secondSocket.reset();
        return AnswerPage(connection, record, 502, "Messages\\URLnotFound.htm", tunnel);
    }
}

int CProxyServer::SendRequest(CConnection* connection, ProxyConnectionState& record) {
    if (UsesFetcher(record)) return StartFetcher(connection, record);
    CStdSocket& upstream = *connection->secondSocket;
    CHttpHeader& header = record.header;
    connection->timer.Start(kIdleTimeout);
    if (IsConnect(header) && !record.useMasterProxy) {
        char answer[64];
        std::snprintf(answer, sizeof answer, "HTTP/%1.1f 200 Connection established\r\n\r\n",
                      (header.version >= 10 ? header.version : 10) / 10.0);
        record.status = 200;
        if (!SendFiltered(connection, record, answer, std::strlen(answer))) return 1;
        // Bytes the client sent right behind its CONNECT belong to the tunnel.
        if (!record.ahead.empty()) {
            upstream.Send(record.ahead.data(), static_cast<int64_t>(record.ahead.size()));
            record.bytesSent += static_cast<int64_t>(record.ahead.size());
            record.ahead.clear();
        }
        record.state = State::kTunnel;
        return 1;
    }
    std::string request = std::exchange(record.replay, std::string());
    if (request.empty()) {
        if (!(record.useMasterProxy ? header.BuildRequest(request) : header.BuildOriginRequest(request))) {
            record.state = State::kClose;
            return 1;
        }
        request += record.bodyStart;
        if (IsConnect(header)) {
            // The master proxy answers the CONNECT itself; the tunnel relays its answer.
            request += record.ahead;
            record.ahead.clear();
        }
        record.bodyStart.clear();
    }
    if (record.originReused) record.replay = request;
    int64_t sent = -1;
    try {
        sent = upstream.Send(request.data(), static_cast<int64_t>(request.size()));
    } catch (const CSocketError&) {
        if (record.replay.empty()) throw;
    }
    if (sent < 0) {
        if (!record.replay.empty()) return RetryOnFreshOrigin(connection, record);
        record.state = State::kClose;
        return 1;
    }
    MarkDialUpActivity();
    record.state = IsConnect(header) ? State::kTunnel : State::kExchange;
    return 1;
}

int CProxyServer::Exchange(CConnection* connection, ProxyConnectionState& record) {
    if (connection->timer.Expired()) {
        record.state = State::kClose;
        return 1;
    }
    if (!record.requestBody.Done() && !ForwardRequestBody(connection, record)) return 1;
    char buffer[kStepBuffer];
    int32_t count = -1;
    try {
        count = BoundedRelay::ReadWhenDrained(*connection->secondSocket, connection->clientSocket, buffer, kStepBuffer);
    } catch (const CSocketError&) {
        if (record.replay.empty()) throw;
        return RetryOnFreshOrigin(connection, record);
    }
    if (count < 0) return 1;
    if (count == 0) {
        if (!record.replay.empty()) return RetryOnFreshOrigin(connection, record);
        // The origin closed before its head was whole: what came is passed on as it came.
        if (record.responseHead.empty()) return UpstreamFailed(connection, record, kBadGateway);
        Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        SendFiltered(connection, record, record.responseHead.data(), record.responseHead.size());
        record.state = State::kClose;
        return 1;
    }
    MarkDialUpActivity();
    connection->timer.Restart();
    record.responseHead.append(buffer, static_cast<size_t>(count));
    if (!record.replay.empty()) {
        // On a kept connection, bytes that can't begin an answer are left over
        // from an earlier exchange: they are nobody's answer to this request.
        if (!BeginsAnswer(record.responseHead)) return RetryOnFreshOrigin(connection, record);
        if (record.responseHead.size() < kAnswerStart.size()) return 1;
        record.replay.clear();
    }
    return TakeResponseHead(connection, record);
}

bool CProxyServer::ForwardRequestBody(CConnection* connection, ProxyConnectionState& record) {
    CStdSocket& upstream = *connection->secondSocket;
    char buffer[kStepBuffer];
    const int32_t count = BoundedRelay::ReadWhenDrained(connection->clientSocket, upstream, buffer, kStepBuffer - 1);
    if (count < 0) return true;
    if (count == 0) {
        record.state = State::kClose;
        return false;
    }
    uint32_t length = static_cast<uint32_t>(count);
    if (!Notify(connection, win::SF_NOTIFY_READ_RAW_DATA, buffer, &length, kStepBuffer)) return false;
    const size_t body = record.requestBody.Consume(buffer, length);
    if (record.requestBody.Failed()) {
        record.state = State::kClose;
        return false;
    }
    // What follows the body is the client's next request; it waits its turn.
    record.ahead.append(buffer + body, length - body);
    if (body && upstream.Send(buffer, static_cast<int64_t>(body)) < 0) {
        record.state = State::kClose;
        return false;
    }
    MarkDialUpActivity();
    connection->timer.Restart();
    return true;
}

int CProxyServer::TakeResponseHead(CConnection* connection, ProxyConnectionState& record) {
    for (;;) {
        const HttpHeadEnd headEnd = HttpHeadEnd::Of(record.responseHead);
        // A bare CR in an answer's head (lines ending in CR CR LF, say): its
        // end can't be told, and whatever was taken for it would pass body
        // bytes on as fields or cut the body.
        if (headEnd.Broken() && record.responseHead.compare(0, kAnswerStart.size(), kAnswerStart) == 0)
            return UpstreamFailed(connection, record, kBadGateway);
        const size_t end = headEnd.After();
        if (end == std::string::npos) {
            if (record.responseHead.size() > kMaxHeadBytes) return UpstreamFailed(connection, record, kBadGateway);
            return 1;
        }
        const std::string received = record.responseHead.substr(0, end);
        std::string rest = record.responseHead.substr(end);
        record.responseHead.clear();
        const int32_t status = HttpBodyFraming::ReadStatus(received);
        // A zero byte in the head: malformed, as conflicting lengths are.
        if (status >= 0 && !OriginResponseHead::IsReadable(received))
            return UpstreamFailed(connection, record, kBadGateway);
        if (!Notify(connection, win::SF_NOTIFY_SEND_RESPONSE)) return 1;
        // Bytes that are no HTTP answer go on as they came.
        const std::string head = status < 0 ? received : OriginResponseHead::Forwarded(received);
        if (status >= 100 && status < 200 && status != 101) {
            // An interim answer (100 Continue) goes on; the final one follows.
            if (!SendFiltered(connection, record, head.data(), head.size())) return 1;
            record.responseHead = std::move(rest);
            continue;
        }
        record.status = status < 0 ? 0 : status;
        if (status < 0 || status == 101) {
            // No HTTP answer, or a switch to another protocol: bytes as they
            // come until one side closes.
            record.responseBody.Start(HttpBodyFraming::Kind::UntilClose);
            record.keepClient = false;
        } else if (!record.responseBody.FrameResponse(head, status, record.header.GetMethod())) {
            return UpstreamFailed(connection, record, kBadGateway);
        } else {
            record.keepClient = CHttpServer::WantsKeepAlive(record.header) && !HttpBodyFraming::ResponseCloses(head) &&
                                record.responseBody.GetKind() != HttpBodyFraming::Kind::UntilClose;
        }
        record.originKeeps = UsesKeptOrigins(record) && OriginConnectionPool::ExchangeKeepsConnection(
                                                            record.header, head, status, record.responseBody.GetKind());
        const size_t body = record.responseBody.Consume(rest.data(), rest.size());
        // Bytes beyond the response's end answer nothing that was asked.
        if (body < rest.size()) record.originKeeps = false;
        if (const int served = CacheResponseHead(connection, record, status, head); served >= 0) return served;
        CacheStore(record, rest.data(), body);
        std::string first = head;
        if (record.responseBody.GetKind() == HttpBodyFraming::Kind::Chunked && record.header.version < 11)
            first = StartDechunking(record, head) + "\r\n";
        const size_t headSize = first.size();
        AppendForClient(record, rest.data(), body, first);
        if (!SendFiltered(connection, record, first.data(), first.size())) return 1;
        record.bytesSent += static_cast<int64_t>(first.size() - headSize);
        record.state = status == 101 ? State::kTunnel : State::kRelay;
        if (record.responseBody.Done()) return ResponseDelivered(connection, record);
        if (record.responseBody.Failed()) record.state = State::kClose;
        return 1;
    }
}

int CProxyServer::Relay(CConnection* connection, ProxyConnectionState& record) {
    if (connection->timer.Expired()) {
        record.state = State::kClose;
        return 1;
    }
    record.subStep = 3;
    char buffer[kStepBuffer];
    const int32_t count =
        BoundedRelay::ReadWhenDrained(*connection->secondSocket, connection->clientSocket, buffer, kStepBuffer);
    if (count < 0) return 1;
    if (count == 0) {
        // The end of a body that runs to the close, or a framed body cut short:
        // either way the client learns it from the close.
        record.subStep = 4;
        CacheOriginClosed(record);
        Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        record.state = State::kClose;
        return 1;
    }
    MarkDialUpActivity();
    connection->timer.Restart();
    // Bytes beyond the framed end belong to no response: they are dropped.
    uint32_t length = static_cast<uint32_t>(record.responseBody.Consume(buffer, static_cast<size_t>(count)));
    if (length < static_cast<uint32_t>(count)) record.originKeeps = false;
    CacheStore(record, buffer, length);
    length = static_cast<uint32_t>(ForClient(record, buffer, length));
    if (length > 0) {
        if (!Notify(connection, win::SF_NOTIFY_SEND_RAW_DATA, buffer, &length, kStepBuffer)) return 1;
        if (length && connection->clientSocket.Send(buffer, length) < 0) {
            record.state = State::kClose;
            return 1;
        }
        record.bytesSent += length;
    }
    if (record.responseBody.Done()) return ResponseDelivered(connection, record);
    if (record.responseBody.Failed()) record.state = State::kClose;
    return 1;
}

void CProxyServer::ReleaseOrigin(CConnection* connection, ProxyConnectionState& record) {
    if (!connection->secondSocket) return;
    if (record.originKeeps && record.responseBody.Done() && record.requestBody.Done())
        m_Origins.Put(record.originKey, std::move(connection->secondSocket), MaySendLateBytes(record));
    else
        OriginConnectionPool::Discard(std::move(connection->secondSocket));
}

int CProxyServer::RetryOnFreshOrigin(CConnection* connection, ProxyConnectionState& record) {
    OriginConnectionPool::Discard(std::move(connection->secondSocket));
    record.responseHead.clear();
    record.originReused = false;
    record.state = State::kConnect;
    return ConnectResolved(connection, record);
}

int CProxyServer::ResponseDelivered(CConnection* connection, ProxyConnectionState& record) {
    CacheResponseEnded(record);
    ReleaseOrigin(connection, record);
    if (!Notify(connection, win::SF_NOTIFY_END_OF_REQUEST)) return 1;
    // A request whose body the origin did not wait for leaves the connection unusable.
    if (record.keepClient && record.requestBody.Done()) return StartNextRequest(connection, record);
    record.state = State::kClose;
    return 1;
}

int CProxyServer::StartNextRequest(CConnection* connection, ProxyConnectionState& record) {
    std::string ahead = std::move(record.ahead);
    CleanUpConnectionParam(connection);
    connection->secondSocket.reset();
    auto next = CreateProxyConnectionState();
    next->ahead = std::move(ahead);
    next->keptAlive = true;
    connection->state = std::move(next);
    connection->timer.Start(kRequestTimeout);
    return 1;
}

int CProxyServer::Tunnel(CConnection* connection, ProxyConnectionState& record) {
    if (connection->timer.Expired()) {
        record.state = State::kClose;
        return 1;
    }
    CStdSocket& client = connection->clientSocket;
    CStdSocket& upstream = *connection->secondSocket;
    char buffer[kStepBuffer];
    uint32_t moved = 0;
    record.subStep = 1;
    const auto down = BoundedRelay::Step(upstream, client, buffer, kStepBuffer, [&](char* data, uint32_t& length) {
        return Notify(connection, win::SF_NOTIFY_SEND_RAW_DATA, data, &length, kStepBuffer);
    }, moved);
    using Outcome = BoundedRelay::Outcome;
    if (down == Outcome::Stopped) return 1;
    if (down == Outcome::TargetGone) {
        record.subStep = 3;
        Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        record.state = State::kClose;
        return 1;
    }
    record.subStep = 4;
    const auto up = BoundedRelay::Step(client, upstream, buffer, kStepBuffer, [&](char* data, uint32_t& length) {
        return Notify(connection, win::SF_NOTIFY_READ_RAW_DATA, data, &length, kStepBuffer);
    }, moved);
    if (up == Outcome::Stopped) return 1;
    // A direction whose source ended has passed the end on; the tunnel ends with both.
    if (BoundedRelay::Over(up, down)) {
        record.subStep = 6;
        Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        record.state = State::kClose;
        return 1;
    }
    if (up == Outcome::Moved) record.bytesSent += moved;
    if (up == Outcome::Moved || down == Outcome::Moved) {
        MarkDialUpActivity();
        connection->timer.Restart();
    }
    return 1;
}

int CProxyServer::UpstreamFailed(CConnection* connection, ProxyConnectionState& record, const char* page) {
    connection->secondSocket.reset();
    return AnswerPage(connection, record, 502, page, false);
}

int CProxyServer::CloseStep(CConnection* connection, ProxyConnectionState&) {
    connection->secondSocket.reset();
    if (!connection->clientSocket.GracefullShutDown()) return 1;
    Notify(connection, win::SF_NOTIFY_END_OF_NET_SESSION);
    return 0;
}
