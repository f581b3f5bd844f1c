#pragma once
// Idle connections to origin servers, kept between the proxy's requests so
// that the next request to the same origin skips the connect. A connection
// is kept only after an exchange that left it clean, is handed out only to
// the same origin address, port and source address and to the same client
// address, after its settle time where it has one, is looked at for a close
// or stray bytes before it is handed out, and is dropped once it has idled
// past the time-out or when the pool is full (the longest idle first).
// Worker threads share one pool.
//
// Kept for its client address and proxy login: no look at hand-over can see
// an answer an origin sends later (a second answer some time behind a framed
// one), and whatever comes then is taken for the answer to the next request
// on the connection. Kept for the client it served, such bytes reach at
// worst the client whose exchange they followed, not another machine or
// logged-in user (users sharing one address without logins, behind NAT or
// a further proxy, can't be told apart); a small network has few clients,
// so most reuse stays.
#include "foundation/CStdSocket.h"
#include "proxy/HttpBodyFraming.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CHttpHeader;

class OriginConnectionPool {
public:
    // Where a connection leads, where it comes from and whom it served.
    struct Key {
        std::string address; // the origin's address as connected to
        uint16_t port = 0;
        std::string source; // the bound source address; empty when the system chose it
        std::string client; // the address of the client whose request it carried
        std::string user;   // the proxy login it carried, where rights are on: users behind one address
        bool operator==(const Key& other) const = default;
    };

    // Idle connections kept at most, over all origins.
    static constexpr size_t kMaxIdle = 256;
    // How long a connection whose server may still send stray bytes (after a
    // HEAD answer, a 204 or a 304, whose bodies servers sometimes send anyway)
    // stays unused: bytes that come meanwhile are seen before it is handed out.
    // Stray bytes that come later and don't begin an answer are caught by the
    // proxy when it reads the next answer. Longer would cost cache hits, which
    // each end in a 304 and wait this long before their connection serves again.
    static constexpr std::chrono::milliseconds kSettleTime{10};
    // How long a connection may idle before it is dropped. Servers close
    // idle connections after their own time; one closed in the meantime is
    // seen before it is handed out.
    static constexpr std::chrono::seconds kIdleTimeout{30};

    explicit OriginConnectionPool(size_t maxIdle = kMaxIdle,
                                  std::chrono::steady_clock::duration idleTimeout = kIdleTimeout,
                                  std::chrono::steady_clock::duration settleTime = kSettleTime);
    ~OriginConnectionPool();
    OriginConnectionPool(const OriginConnectionPool&) = delete;
    OriginConnectionPool& operator=(const OriginConnectionPool&) = delete;

    // A kept connection to that origin that is still open and quiet, the
    // most recently kept first, none that is still settling; null when there is none.
    std::unique_ptr<CStdSocket> Take(const Key& key);
    // Keeps a connection whose exchange ended clean; a connection that is not
    // quiet is closed instead. With `settle`, it is handed out only after the
    // settle time.
    void Put(const Key& key, std::unique_ptr<CStdSocket> socket, bool settle = false);
    size_t IdleCount() const;

    // Whether the exchange may leave its connection to the next request: the
    // request and the response both keep the connection, the body ends by its
    // framing, and no login was asked for or given (some servers tie a login
    // to the connection, and the next request on it may come from another client).
    static bool ExchangeKeepsConnection(const CHttpHeader& request, const std::string& responseHead, int32_t status,
                                        HttpBodyFraming::Kind body);
    // Whether a request may be sent twice (RFC 9110's idempotent methods):
    // only such a request goes on a kept connection.
    static bool IsIdempotent(const std::string& method);

    // Closes a connection without leaving a TIME_WAIT on this side.
    static void Discard(std::unique_ptr<CStdSocket> socket);

private:
    struct Idle {
        Key key;
        std::unique_ptr<CStdSocket> socket;
        std::chrono::steady_clock::time_point since;
        // Not handed out before then.
        std::chrono::steady_clock::time_point settled;
    };

    // Moves the connections idle past the time-out to `expired`; the lock is held.
    void TakeExpired(std::vector<std::unique_ptr<CStdSocket>>& expired);

    const size_t m_MaxIdle;
    const std::chrono::steady_clock::duration m_IdleTimeout;
    const std::chrono::steady_clock::duration m_SettleTime;
    mutable std::mutex m_Lock;
    // The longest idle first.
    std::list<Idle> m_Idle;
};
