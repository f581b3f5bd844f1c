// The proxy's cache paths: the look-up before the connect, the origin's head deciding
// between serving the cached copy and storing the new one, and serving the
// cached file piece by piece; and a chunked body for an HTTP/1.0 client,
// cached or relayed.
#include "http/CHttpServer.h"
#include "http/HttpHeadEnd.h"
#include "platform/Clocks.h"
#include "platform/IsapiConstants.h"
#include "proxy/CProxyCache.h"
#include "proxy/CProxyServer.h"
#include "proxy/ProxyConnectionState.h"
#include "server/CConnection.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

using State = ProxyConnectionState;

// Room kept in a piece of the cached file for the field the head gains.
constexpr size_t kHeadRoom = 128;

bool IsField(std::string_view line, const char* name) {
    const size_t length = std::strlen(name);
    return line.size() > length && line[length] == ':' && strncasecmp(line.data(), name, length) == 0;
}

// The head's lines (each with its line end, the empty last line left off)
// without the fields of those names.
std::string HeadWithout(std::string_view head, std::initializer_list<const char*> names) {
    std::string kept;
    size_t start = 0;
    while (start < head.size()) {
        const size_t end = std::min(head.find('\n', start), head.size() - 1) + 1;
        const std::string_view line = head.substr(start, end - start);
        start = end;
        if (line == "\r\n" || line == "\n") break;
        if (std::none_of(names.begin(), names.end(), [&](const char* name) { return IsField(line, name); }))
            kept += line;
    }
    return kept;
}

// Seconds since the origin made the copy: from its Date, else from when the
// file (the copy being served) was written.
int64_t AgeOf(const std::string& head, int file) {
    const time_t now = static_cast<time_t>(platform::WallSeconds());
    std::string date;
    time_t made = 0;
    if (!HttpBodyFraming::FindField(head, "Date", date) || !CProxyCache::ParseHttpDate(date, made)) {
        struct stat info {};
        made = ::fstat(file, &info) == 0 ? info.st_mtime : now;
    }
    return std::max<int64_t>(0, static_cast<int64_t>(now - made));
}

} // namespace

void CProxyServer::CacheIntake(ProxyConnectionState& record) {
    if (!m_Cache) return;
    record.cacheEntry = m_Cache->Lookup(record.header);
    if (!record.cacheEntry) return;
    // Another connection writes this file: this request is relayed without the
    // cache at once, where waiting for the writer could take as long as the
    // slowest client or a stream that never ends.
    if (m_Cache->IsBusy(record.cacheEntry)) {
        m_Cache->Abandon(record.cacheEntry);
        return;
    }
    PrepareConditional(record);
}

void CProxyServer::PrepareConditional(ProxyConnectionState& record) {
    std::string value = record.header.GetHeader("If-Modified-Since:");
    if (m_Cache->PrepareConditionalRequest(record.cacheEntry, value))
        record.header.SetHeader("If-Modified-Since:", value.c_str());
}

int CProxyServer::CacheResponseHead(CConnection* connection, ProxyConnectionState& record, int32_t status,
                                    const std::string& head) {
    if (!record.cacheEntry) return -1;
    if (!m_Cache->SetResponseHeader(record.cacheEntry, status, head)) {
        CacheStore(record, head.data(), head.size());
        return -1;
    }
    // The origin confirmed the cached copy: it is served, the origin's part is done.
    ReleaseOrigin(connection, record);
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
    size_t length = kStepBuffer - kHeadRoom;
    bool done = false;
    if (!record.cacheEntry) {
        record.state = State::kClose;
        return 1;
    }
    const bool first = record.cacheEntry->readOffset == 0;
    const bool fromFile = !record.cacheEntry->answer304;
    const bool read = m_Cache->ReadCached(record.cacheEntry, buffer, length, done);
    const CachedHead head = read && first ? TakeCachedHead(record, std::string_view(buffer, length)) : CachedHead{};
    // A copy that can't be read, or whose head has a bare CR, is not served.
    if (!read || head.broken) {
        m_Cache->Complete(record.cacheEntry);
        Notify(connection, win::SF_NOTIFY_END_OF_REQUEST);
        record.state = State::kClose;
        return 1;
    }
    if (first) {
        if (fromFile) length = AdaptFirstCachedPiece(record, buffer, length, head);
    } else if (fromFile) {
        length = ForClient(record, buffer, length);
    }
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
    if (record.checkChunks && record.clientChunks.Failed()) {
        // Nothing of the copy goes on from where its framing broke.
        m_Cache->Complete(record.cacheEntry);
        record.state = State::kClose;
        return 1;
    }
    if (!done) return 1;
    m_Cache->Complete(record.cacheEntry);
    return ResponseDelivered(connection, record);
}

CProxyServer::CachedHead CProxyServer::TakeCachedHead(ProxyConnectionState& record, std::string_view piece) {
    const HttpHeadEnd headEnd = HttpHeadEnd::Of(piece);
    const size_t end = headEnd.After();
    CachedHead head{std::string(piece.substr(0, end == std::string_view::npos ? piece.size() : end)), end, false,
                    headEnd.Broken()};
    const int32_t status = HttpBodyFraming::ReadStatus(head.text);
    record.status = status > 0 ? status : 200;
    HttpBodyFraming framing;
    const bool framed = framing.FrameResponse(head.text, record.status, "GET");
    head.chunked = framed && framing.GetKind() == HttpBodyFraming::Kind::Chunked;
    record.closeAfterResponse = HttpBodyFraming::ResponseCloses(head.text) || !framed ||
                                framing.GetKind() == HttpBodyFraming::Kind::UntilClose;
    record.keepClient = CHttpServer::WantsKeepAlive(record.header) && !record.closeAfterResponse;
    // The body counts for the log, as with a relayed response.
    record.bytesSent = -static_cast<int64_t>(end == std::string_view::npos ? 0 : end);
    return head;
}

size_t CProxyServer::AdaptFirstCachedPiece(ProxyConnectionState& record, char* buffer, size_t length,
                                           const CachedHead& head) {
    // A head longer than a piece goes as it is.
    if (head.end == std::string_view::npos) return length;
    std::string adapted = AdaptCachedHead(record, head);
    record.bytesSent = -static_cast<int64_t>(adapted.size());
    // The head gains at most the room kept for it; a body loses its framing at most.
    AppendForClient(record, buffer + head.end, length - head.end, adapted);
    std::memcpy(buffer, adapted.data(), adapted.size());
    return adapted.size();
}

std::string CProxyServer::AdaptCachedHead(ProxyConnectionState& record, const CachedHead& head) {
    const std::string lines = HeadWithout(head.text, {"Age"});
    std::string adapted = head.chunked && record.header.version < 11 ? StartDechunking(record, lines) : lines;
    record.checkChunks = head.chunked && !record.dechunk;
    if (record.checkChunks) record.clientChunks.Start(HttpBodyFraming::Kind::Chunked);
    adapted += "Age: " + std::to_string(AgeOf(head.text, record.cacheEntry->readFile.get())) + "\r\n\r\n";
    return adapted;
}

std::string CProxyServer::StartDechunking(ProxyConnectionState& record, std::string_view head) {
    record.dechunk = true;
    record.clientChunks.Start(HttpBodyFraming::Kind::Chunked);
    record.closeAfterResponse = true;
    record.keepClient = false;
    return HeadWithout(head, {"Transfer-Encoding", "Connection", "Keep-Alive"}) + "Connection: close\r\n";
}

void CProxyServer::AppendForClient(ProxyConnectionState& record, const char* data, size_t length, std::string& out) {
    if (record.dechunk)
        record.clientChunks.Consume(data, length, &out);
    else
        out.append(data, record.checkChunks ? record.clientChunks.Consume(data, length) : length);
}

size_t CProxyServer::ForClient(ProxyConnectionState& record, char* buffer, size_t length) {
    if (!record.dechunk) return record.checkChunks ? record.clientChunks.Consume(buffer, length) : length;
    std::string data;
    record.clientChunks.Consume(buffer, length, &data);
    std::memcpy(buffer, data.data(), data.size());
    return data.size();
}
