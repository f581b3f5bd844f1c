// The proxy's cache paths: the look-up before the connect (with the wait
// while another connection writes the same file), the origin's head deciding
// between serving the cached copy and storing the new one, and serving the
// cached file piece by piece.
#include "http/CHttpServer.h"
#include "platform/IsapiConstants.h"
#include "proxy/CProxyCache.h"
#include "proxy/CProxyServer.h"
#include "proxy/ProxyConnectionState.h"
#include "server/CConnection.h"

#include <chrono>

namespace {

using State = ProxyConnectionState;

// How often a connection waiting for a busy cache file looks again.
constexpr auto kCacheWaitPoll = std::chrono::milliseconds(10);

size_t HeadEnd(const std::string& bytes) {
    if (size_t end = bytes.find("\r\n\r\n"); end != std::string::npos) return end + 4;
    if (size_t end = bytes.find("\n\n"); end != std::string::npos) return end + 2;
    return std::string::npos;
}

} // namespace

int CProxyServer::CacheIntake(CConnection* connection, ProxyConnectionState& record) {
    if (!m_Cache) return -1;
    record.cacheEntry = m_Cache->Lookup(record.header);
    if (!record.cacheEntry) return -1;
    if (m_Cache->IsBusy(record.cacheEntry)) {
        // Another connection writes this file: wait, bounded by the request time-out.
        connection->timer.Start(kRequestTimeout);
        record.state = State::kCacheWait;
        connection->activity.WakeAt(StepActivity::Clock::now() + kCacheWaitPoll);
        return 1;
    }
    PrepareConditional(record);
    return -1;
}

void CProxyServer::PrepareConditional(ProxyConnectionState& record) {
    std::string value = record.header.GetHeader("If-Modified-Since:");
    if (m_Cache->PrepareConditionalRequest(record.cacheEntry, value))
        record.header.SetHeader("If-Modified-Since:", value.c_str());
}

int CProxyServer::WaitForCache(CConnection* connection, ProxyConnectionState& record) {
    if (!m_Cache->Recheck(record.cacheEntry)) {
        if (!connection->timer.Expired()) {
            connection->activity.WakeAt(StepActivity::Clock::now() + kCacheWaitPoll);
            return 1;
        }
        // The writer takes too long: this request goes uncached.
        m_Cache->Abandon(record.cacheEntry);
    }
    if (record.cacheEntry) PrepareConditional(record);
    connection->timer.Restart();
    return StartConnect(connection, record);
}

int CProxyServer::CacheResponseHead(CConnection* connection, ProxyConnectionState& record, int32_t status,
                                    const std::string& head) {
    if (!record.cacheEntry) return -1;
    if (!m_Cache->SetResponseHeader(record.cacheEntry, status, head)) {
        CacheStore(record, head.data(), head.size());
        return -1;
    }
    // The origin confirmed the cached copy: it is served, the origin's connection is done.
    connection->secondSocket.reset();
    record.serveFromCache = true;
    record.state = State::kRelay;
    return ServeCached(connection, record);
}

void CProxyServer::CacheStore(ProxyConnectionState& record, const char* data, size_t length) {
    if (record.cacheEntry) m_Cache->Store(record.cacheEntry, data, length);
}

void CProxyServer::CacheOriginClosed(ProxyConnectionState& record) {
    if (!record.cacheEntry) return;
    // A body that runs to the close is whole now; a framed one was cut short.
    if (record.responseBody.GetKind() == HttpBodyFraming::Kind::UntilClose)
        m_Cache->Complete(record.cacheEntry);
    else
        m_Cache->Abandon(record.cacheEntry);
}

void CProxyServer::CacheResponseEnded(ProxyConnectionState& record) {
    if (record.cacheEntry) m_Cache->Complete(record.cacheEntry);
}

void CProxyServer::CacheDropped(ProxyConnectionState& record) {
    if (m_Cache && record.cacheEntry) m_Cache->Abandon(record.cacheEntry);
}

int CProxyServer::ServeCached(CConnection* connection, ProxyConnectionState& record) {
    record.subStep = 5;
    // What the client has not taken yet waits on the socket; the file waits too.
    if (connection->clientSocket.HoldsOutput()) return 1;
    char buffer[kStepBuffer];
    size_t length = kStepBuffer - 1;
    bool done = false;
    if (!record.cacheEntry) {
        record.state = State::kClose;
        return 1;
    }
    const bool first = record.cacheEntry->readOffset == 0;
    if (!m_Cache->ReadCached(record.cacheEntry, buffer, length, done)) {
        m_Cache->Complete(record.cacheEntry);
        Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        record.state = State::kClose;
        return 1;
    }
    if (first) TakeCachedHead(record, std::string(buffer, length));
    if (length > 0) {
        uint32_t count = static_cast<uint32_t>(length);
        if (!Notify(connection, win::SF_NOTIFY_SEND_RAW_DATA, buffer, &count, kStepBuffer)) return 1;
        if (count && connection->clientSocket.Send(buffer, count) < 0) {
            record.state = State::kClose;
            return 1;
        }
        record.bytesSent += count;
    }
    connection->timer.Restart();
    if (!done) return 1;
    m_Cache->Complete(record.cacheEntry);
    return ResponseDelivered(connection, record);
}

void CProxyServer::TakeCachedHead(ProxyConnectionState& record, const std::string& piece) {
    const size_t end = HeadEnd(piece);
    const std::string head = piece.substr(0, end == std::string::npos ? piece.size() : end);
    const int32_t status = HttpBodyFraming::ReadStatus(head);
    record.status = status > 0 ? status : 200;
    HttpBodyFraming framing;
    record.closeAfterResponse = HttpBodyFraming::ResponseCloses(head) ||
                                !framing.FrameResponse(head, record.status, "GET") ||
                                framing.GetKind() == HttpBodyFraming::Kind::UntilClose;
    record.keepClient = CHttpServer::WantsKeepAlive(record.header) && !record.closeAfterResponse;
    // The body counts for the log, as with a relayed response.
    record.bytesSent = -static_cast<int64_t>(end == std::string::npos ? 0 : end);
}
