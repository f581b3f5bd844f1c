#pragma once
// One accepted connection or one queued client job: where it came from, its
// sockets and time-out, the service that steps it and that service's record.
#include "foundation/CStdSocket.h"
#include "foundation/CTimer.h"
#include "foundation/StepActivity.h"
#include "server/CHostResolver.h"
#include "server/ConnectionState.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class CServerFunktion;

class CConnection {
public:
    explicit CConnection(CServerFunktion* owner);
    virtual ~CConnection();
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    template <class Record>
    Record* State() const { return static_cast<Record*>(state.get()); }

    // Never reused: an event for a connection that is gone finds no one.
    const uint64_t id;
    // What its steps did with their sockets; outlives every socket below.
    StepActivity activity;

    uint16_t localPort = 0;
    uint16_t peerPort = 0;
    // The peer's name, or its address until the name has come: readers ask
    // CServerFunktion::HostNameOf, which takes the name in from the look-up.
    std::string hostName;
    // The look-up of the peer's name until its answer is taken in.
    std::shared_ptr<CHostResolver::Lookup> hostNameLookup;
    std::string localAddress;
    std::string peerAddress;
    std::unique_ptr<CStdSocket> secondSocket;
    CTimer timer;
    std::unique_ptr<ConnectionState> state;
    // The service or job that steps this connection; fixed for its life.
    // Null for a connection that only sends what a closed socket held.
    CServerFunktion* const owner;
    CStdSocket clientSocket;
    std::string name;
};

// Number of live connections; read by the remote control and the monitor.
extern std::atomic<int> g_ConnectionCount;
