#pragma once
// Base of every service and client job. The server core knows services only
// through this class: it asks for the socket, lets the service make a
// connection for a ready socket, and steps the connection until the service
// answers 0.
#include "foundation/CStdSocket.h"

#include <atomic>
#include <cstdint>
#include <string>

class CConnection;
class CServer;

class CServerFunktion {
public:
    CServerFunktion();
    virtual ~CServerFunktion();
    CServerFunktion(const CServerFunktion&) = delete;
    CServerFunktion& operator=(const CServerFunktion&) = delete;

    // Called on the accept thread for a readable socket; never waits.
    virtual CConnection* CreateConnection();
    virtual CStdSocket* GetSocket() { return &m_Socket; }
    // One non-waiting step; non-zero to be called again, 0 when finished.
    virtual int HandleConnection(CConnection* connection) = 0;
    // End-of-connection work; runs once per connection, also at stop.
    virtual void CleanUpConnectionParam(CConnection*) {}
    // Frees the connection's state record.
    virtual void DeleteConnectionParam(CConnection* connection);
    // Logs the service's state numbers after a step crashed.
    virtual void LogConnectionState(CConnection*) {}

    uint8_t IsStreamService() const { return m_StreamService; }
    uint8_t IsBusy() const { return m_Busy; }
    // Datagram services clear the flag once they have read their datagram,
    // which puts their socket back under the accept thread's watch.
    void SetBusy(uint8_t busy);
    void SetServer(CServer* server);

    // The accept thread's hook after a connection is made: names the client.
    void ResolveHostName(CConnection* connection);

    // Dial-up line and dial lock.
    bool IsOnline();
    bool IsDialling();
    // The local address of the dial-up link; "0.0.0.0" while offline.
    std::string GetDialUpAddress();
    static bool IsDialLocked();
    // Off when on; on when off, but only where a dial-up line is in use.
    static void ToggleDialLock();
    bool GetDialUpError(std::string* text = nullptr, int* number = nullptr);
    int RequestHangUp(uint8_t mailDone, uint8_t newsDone);

    // True when the connection's client may use the service with that index.
    bool CheckRights(CConnection* connection, int serviceIndex);

    static bool IsNoBruteForce() { return s_NoBruteForce; }

protected:
    uint8_t m_StreamService = 0;
    std::atomic<uint8_t> m_Busy{0};
    CStdSocket m_Socket;

private:
    static void CreateSharedState();
    static void DestroySharedState();

    static std::atomic<int> s_InstanceCount;
    static std::atomic<bool> s_DialLock;
    static std::atomic<bool> s_NoBruteForce;
};

// The master proxy of [PROXYSERVER], or of the dial-up entry in use.
extern std::string g_MasterProxy;
