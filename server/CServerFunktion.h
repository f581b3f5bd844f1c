#pragma once
// Base of every service and client job. The server core knows services only
// through this class: it asks for the socket, lets the service make a
// connection for a ready socket, and steps the connection until the service
// answers 0.
#include "foundation/CStdSocket.h"
#include "server/CUserRights.h"

#include <atomic>
#include <cstdint>
#include <ctime>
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

    // The accept thread's hook after a connection is made: with
    // [ALLGEMEIN] ResolveHostNames=1 a stream connection's host name becomes
    // the peer's name, cached for 600 s after each use.
    void ResolveHostName(CConnection* connection);
    // True on a fresh cache hit, which keeps the entry another 600 s.
    static bool FindHostName(const std::string& address, std::string& name);
    // Keeps an existing entry for the address unchanged.
    static bool AddHostName(const std::string& address, const std::string& name);

    // Login guard for password logins: three failures of one client address
    // and user name refuse that pair for 1800 s after the last failure.
    // [ALLGEMEIN] NoBruteForce=1 switches it off.
    void AddLoginFailure(CConnection* connection, const std::string& user);
    bool IsLoginBlocked(CConnection* connection, const std::string& user);
    void ClearLoginFailures(CConnection* connection, const std::string& user);

    // Reads "Mon, 17 Jul 1996 02:44:25 +0200" and "17-Jul-1996 02:44:25"
    // as local time (the zone is ignored); false for anything else.
    static bool ParseDateTime(std::string text, std::time_t& time);
    // The local offset from UTC now, such as "+0200" or "-0330".
    static std::string TimeZoneSuffix();

    // Dial-up line and dial lock.
    bool IsOnline();
    bool IsDialling();
    static bool IsDialLocked();
    // Off when on; on when off, but only where a dial-up line is in use.
    static void ToggleDialLock();
    bool GetDialUpError(std::string* text = nullptr, int* number = nullptr);
    int RequestHangUp(uint8_t mailDone, uint8_t newsDone);

    // True when the connection's client may use the service with that index.
    bool CheckRights(CConnection* connection, int serviceIndex);

    static bool IsNoBruteForce() { return s_NoBruteForce; }

protected:
    CUserRights m_Rights;
    uint8_t m_StreamService = 0;
    std::atomic<uint8_t> m_Busy{0};
    CStdSocket m_Socket;

private:
    static void CreateSharedState();
    static void DestroySharedState();
    // Forgets the login failures and cached host names at the end of a pass.
    static void ClearGuardState();

    static std::atomic<int> s_InstanceCount;
    static std::atomic<bool> s_DialLock;
    static std::atomic<bool> s_NoBruteForce;
};

// The master proxy of [PROXYSERVER], or of the dial-up entry in use.
extern std::string g_MasterProxy;
