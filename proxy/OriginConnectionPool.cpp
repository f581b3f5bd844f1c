/*
 * Keeps idle connections to origin servers for reuse under a key. Put appends a socket with its
 * time of arrival, Take hands out the newest settled match, and both first weed out those idle too
 * long. One lock guards the list, while sockets are probed and closed outside it.
 */
#include "proxy/OriginConnectionPool.h"

#include "http/CHttpHeader.h"
#include "http/CHttpServer.h"
#include "platform/Clocks.h"

#include <algorithm>
#include <array>

OriginConnectionPool::OriginConnectionPool(size_t maxIdle, std::chrono::steady_clock::duration idleTimeout,
                                           std::chrono::steady_clock::duration settleTime)
    : m_MaxIdle(maxIdle), m_IdleTimeout(idleTimeout), m_SettleTime(settleTime) {}

OriginConnectionPool::~OriginConnectionPool() {
    // No lock is taken here, so no worker may still be using the pool.
    for (Idle& idle : m_Idle) Discard(std::move(idle.socket));
}

std::unique_ptr<CStdSocket> OriginConnectionPool::Take(const Key& key) {
    std::vector<std::unique_ptr<CStdSocket>> dropped;
    std::unique_ptr<CStdSocket> found;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            TakeExpired(dropped);
            // The most recently kept one is the least likely to have been closed by its server.
            // Those still settling (the most recent after cache hits) are passed over before their keys are compared.
            const auto now = platform::SteadyNow();
            auto match = std::find_if(m_Idle.rbegin(), m_Idle.rend(),
                                      [&](const Idle& idle) { return idle.settled <= now && idle.key == key; });
            if (match == m_Idle.rend()) break;
            found = std::move(match->socket);
            // A reverse iterator's base() lies one element further on, so the step by next() makes
            // it point at the match itself.
            m_Idle.erase(std::next(match).base());
        }
        // Looked at outside the lock: the other workers need not wait for it.
        if (found->IsQuietAndOpen()) break;
        // The server closed it or sent something unasked. Each such pass removes one entry, so the
        // loop ends with a usable socket or null.
        dropped.push_back(std::move(found));
    }
    for (auto& socket : dropped) Discard(std::move(socket));
    return found;
}

void OriginConnectionPool::Put(const Key& key, std::unique_ptr<CStdSocket> socket, bool settle) {
    if (!socket || !socket->IsQuietAndOpen()) {
        Discard(std::move(socket));
        return;
    }
    std::vector<std::unique_ptr<CStdSocket>> dropped;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        TakeExpired(dropped);
        // Makes room for one: with a limit of 2 and two kept, the oldest goes. With a limit of 0
        // the new socket itself is dropped below.
        while (!m_Idle.empty() && m_Idle.size() >= m_MaxIdle) {
            dropped.push_back(std::move(m_Idle.front().socket));
            m_Idle.pop_front();
        }
        const auto now = platform::SteadyNow();
        if (m_MaxIdle > 0)
            m_Idle.push_back(Idle{key, std::move(socket), now, settle ? now + m_SettleTime : now});
        else
            dropped.push_back(std::move(socket));
    }
    for (auto& old : dropped) Discard(std::move(old));
}

// Counts settling connections too, and expired ones that no Take or Put has removed yet.
size_t OriginConnectionPool::IdleCount() const {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Idle.size();
}

// The caller holds m_Lock. Entries are appended in order of `since`, so the search can stop at the
// first one young enough.
void OriginConnectionPool::TakeExpired(std::vector<std::unique_ptr<CStdSocket>>& expired) {
    const auto oldest = platform::SteadyNow() - m_IdleTimeout;
    while (!m_Idle.empty() && m_Idle.front().since <= oldest) {
        expired.push_back(std::move(m_Idle.front().socket));
        m_Idle.pop_front();
    }
}

bool OriginConnectionPool::ExchangeKeepsConnection(const CHttpHeader& request, const std::string& responseHead,
                                                   int32_t status, HttpBodyFraming::Kind body) {
    // Below 200 no final answer has been read, and a body until the close uses the connection up.
    if (status < 200 || body == HttpBodyFraming::Kind::UntilClose) return false;
    if (!CHttpServer::WantsKeepAlive(request) || HttpBodyFraming::ResponseCloses(responseHead)) return false;
    std::string challenge;
    // Schemes such as NTLM log in the connection, not the request; reused, it could carry one
    // client's login to another.
    return !request.HasHeader("Authorization:") &&
           !HttpBodyFraming::FindField(responseHead, "WWW-Authenticate", challenge);
}

bool OriginConnectionPool::IsIdempotent(const std::string& method) {
    static constexpr std::array<const char*, 6> kIdempotent{"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"};
    // The comparison is case-sensitive, as HTTP methods are: "get" and "POST" both give false.
    return std::any_of(kIdempotent.begin(), kIdempotent.end(), [&](const char* name) { return method == name; });
}

void OriginConnectionPool::Discard(std::unique_ptr<CStdSocket> socket) {
    if (!socket) return;
    // Either side's exchange is over: a reset leaves no port in TIME_WAIT,
    // which thousands of short connections would otherwise pile up.
    socket->ResetOnClose();
    socket.reset();
}
