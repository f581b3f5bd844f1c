#pragma once
// Base of every service and client job. The server core knows services only
// through this class: it asks for the socket, lets the service make a
// connection for a ready socket, and steps the connection until the service
// answers 0.
#include "foundation/CStdSocket.h"
#include "foundation/RasConnectionEntry.h"
#include "server/CUserRights.h"
#include "server/GuardedText.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

class CConnection;
class CServer;

class CServerFunktion {
public:
    CServerFunktion();
    virtual ~CServerFunktion();
    CServerFunktion(const CServerFunktion&) = delete;
    CServerFunktion& operator=(const CServerFunktion&) = delete;

    // Called by the worker that leads the readiness wait, for a readable socket; never waits.
    // Answers a new connection, never null, whose ownership passes to the
    // caller: the engine holds it, queued or parked, until its last step and
    // then releases it (CleanUpConnectionParam, then delete). An override
    // calls this one and completes the connection before handing it on.
    virtual CConnection* CreateConnection();
    // Connections the last CreateConnection made beside the one it answered
    // (a datagram service that read several datagrams at one wake); asked
    // by the readiness wait right after it, and handled like that one.
    virtual std::vector<CConnection*> TakeFurtherConnections() { return {}; }
    virtual CStdSocket* GetSocket() { return &m_Socket; }
    // One non-waiting step; non-zero to be called again, 0 when finished.
    virtual int HandleConnection(CConnection* connection) = 0;
    // End-of-connection work; runs once per connection, also at stop.
    virtual void CleanUpConnectionParam(CConnection*) {}
    // Frees the connection's state record.
    virtual void DeleteConnectionParam(CConnection* connection);
    // Logs the service's state numbers after a step crashed.
    virtual void LogConnectionState(CConnection*) {}

    // Connections of this service that still exist. A job may be deleted
    // only once none is left: a connection's destruction still calls it.
    int LiveConnections() const { return m_LiveConnections; }

    // True once after an accept failed because the process or system has
    // no descriptor left (10024); the engine then rests the listener.
    bool TakeDescriptorShortage() { return m_DescriptorShortage.exchange(false); }

    uint8_t IsStreamService() const { return m_StreamService; }
    // True when every time-out of the service's steps is its connection's
    // timer: a parked connection then waits up to the timer's expiry.
    bool TimeoutsOnConnectionTimer() const { return m_TimeoutsOnConnectionTimer; }
    uint8_t IsBusy() const { return m_Busy; }
    // Datagram services clear the flag once they have read their datagram,
    // which puts their socket back under the readiness wait's watch.
    void SetBusy(uint8_t busy);
    void SetServer(CServer* server);

    // The readiness wait's hook after a connection is made: with
    // [ALLGEMEIN] ResolveHostNames=1 a stream connection's host name becomes
    // the peer's name (HostNameCache: names 600 s after each use, failures
    // 60 s, one look-up per address at a time). An address not in the cache
    // is looked up off the accept thread, in the client's share of the
    // resolver (CHostResolver), so a peer whose name servers are silent
    // holds up no other connection.
    void ResolveHostName(CConnection* connection);
    // The connection's host name for every reader (logs, CGI, SSI, ISAPI):
    // the peer's name once its look-up has answered, until then (and when
    // it failed) the peer's address. Never waits: a reader before the
    // answer takes the address. Called by the thread that steps the
    // connection; a failed look-up is logged by the first connection of its
    // address to take it.
    static const std::string& HostNameOf(CConnection* connection);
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
    // The guard's user name for every login that takes the administration
    // password: the pages, the configuration port's folders, the monitor.
    static constexpr const char* kAdminLoginEntry = "ADMIN";
    // Forgets the login failures and cached host names: at the end of a
    // pass, and between the cases of a test.
    static void ClearGuardState();

    // Reads "Mon, 17 Jul 1996 02:44:25 +0200", "17 Jul 1996 02:44:25 +0200"
    // and "17-Jul-1996 02:44:25" as local time (the zone is ignored); false
    // for anything else.
    static bool ParseDateTime(std::string text, std::time_t& time);
    // The local offset from UTC now, such as "+0200" or "-0330".
    static std::string TimeZoneSuffix();

    // Dial-up line, dial lock and relaying. Every service calls these around
    // its outgoing connections; the line itself is g_RasConnection.
    // Brings the line up when it is needed and not up: true when the line is
    // usable or not needed. Mail jobs pass (1, 0, 0), news jobs (0, 0, 1),
    // everybody else (0, 0, 0); entry number 0 lets the entry be chosen.
    bool DialOnDemand(uint8_t forMail, int entryNumber, uint8_t forNews);
    // The phone-book entry to dial (number 0: choose by rotation or time
    // window); false when there is none.
    bool SelectRasEntry(RasConnectionEntry& line, int entryNumber);
    // True when the host needs no line; `adapter` is the address to bind to.
    bool FindLocalAdapter(const std::string& host, std::string& adapter);
    // The line's local address, "0.0.0.0" while offline.
    std::string GetDialUpAddress();
    // Traffic now: restarts the idle count-down.
    void MarkDialUpActivity();
    bool IsOnline();
    bool IsDialling();
    // Hangs up unless jobs still hold the line: mail or news done, or neither
    // for a plain request. 1 when the line was let go, 0 when it stays up.
    int RequestHangUp(uint8_t mailDone, uint8_t newsDone);
    // A holder keeps the line from the idle hang-up while it runs.
    void AddDialUpUser();
    int RemoveDialUpUser();
    void SetNoIdleTimeout(uint8_t noIdleTimeout);
    static bool IsDialLocked();
    // Off when on; on when off, but only where a dial-up line is in use.
    // False when it stays off for want of one.
    static bool ToggleDialLock();
    // One "RasTime.log" line with the online time counted so far.
    void LogDialUpTime();
    // True when the last dial-up operation left an error number.
    bool GetDialUpError(std::string* text = nullptr, int* number = nullptr);
    // One step of relaying up to 64 KiB each way, first to second, then second
    // to first; only the bytes from second to first are added to the counter.
    // True when bytes moved; `closed` becomes -1 when a peer has gone.
    bool RelayBothWays(CStdSocket& first, CStdSocket& second, int& closed, int64_t* counter = nullptr);
    bool RelayOneWay(CStdSocket& source, CStdSocket& target, int& closed, int64_t* counter = nullptr);

    // True when the connection's client may use the service with that index.
    bool CheckRights(CConnection* connection, int serviceIndex);

protected:
    // A datagram service's step reads the one datagram that woke it, into
    // `buffer`: its size, with the sender; 0 when none was there. The busy
    // flag is cleared on every way out, or the socket would never be watched
    // again; after a refused earlier datagram `reopen` makes the socket anew.
    // A datagram longer than the buffer (10040) is thrown, or with
    // `dropOverlong` counts as none.
    int32_t ReadServiceDatagram(void* buffer, uint32_t size, std::string& sender, uint16_t& senderPort,
                                const std::function<void()>& reopen, bool dropOverlong = false);
    // Clears the busy flag on every way out of a step's reads.
    struct BusyRelease {
        CServerFunktion* service;
        ~BusyRelease() { service->SetBusy(0); }
    };
    // One datagram read as ReadServiceDatagram does, leaving the busy flag
    // to the caller: for a step that reads several before the socket is
    // watched again.
    int32_t ReadOneDatagram(void* buffer, uint32_t size, std::string& sender, uint16_t& senderPort,
                            const std::function<void()>& reopen, bool dropOverlong = false);

    CUserRights m_Rights;
    uint8_t m_StreamService = 0;
    bool m_TimeoutsOnConnectionTimer = false;
    std::atomic<uint8_t> m_Busy{0};
    CStdSocket m_Socket;

private:
    friend class CConnection;
    std::atomic<int> m_LiveConnections{0};
    std::atomic<bool> m_DescriptorShortage{false};

    static void CreateSharedState();
    static void DestroySharedState();

    static std::atomic<int> s_InstanceCount;
    static std::atomic<bool> s_DialLock;
    static bool LoginGuardOff();
};

// The master proxy of [PROXYSERVER], or of the dial-up entry in use
// ("host,port,user,password").
extern GuardedText g_MasterProxy;
// The upstream DNS server: [DNSPARAMETER] DnsServer, or the dial-up entry's.
extern GuardedText g_DnsServer;
// The line's local address after the last successful dial; "0.0.0.0" before.
extern GuardedText g_LastDialUpAddress;
