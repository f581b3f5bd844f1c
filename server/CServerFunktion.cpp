/*
 * Implements the part of the service base that sets up shared state, makes connections and reads
 * datagrams. The first instance loads the saved dial lock and the master proxy, and the last one
 * to go stores the lock back. For a datagram service, creating a connection marks the service
 * busy; the connection's step then reads the datagram and clears the mark, which wakes the
 * readiness wait to look at the socket again.
 */
#include "server/CServerFunktion.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "platform/RegistryStore.h"
#include "platform/WinsockConstants.h"
#include "server/CConnection.h"
#include "server/CServer.h"

GuardedText g_MasterProxy;

std::atomic<int> CServerFunktion::s_InstanceCount{0};
std::atomic<bool> CServerFunktion::s_DialLock{false};

namespace {

const char* const kRasLock = "RasLock";

void LogSocketError(const CSocketError& error) {
    CServer::LogRepeatedFailure(
        "CServerFunktion",
        CLogFile::IntLine(CLanguage::GetText(200, "Netzwerks - Fehler: %i aufgetreten."), error.GetErrorCode()));
}

} // namespace

CServerFunktion::CServerFunktion() {
    // The old count decides here, the new one in the destructor: with two services the count goes
    // 0, 1, 2, 1, 0, so set-up and teardown each run once.
    if (s_InstanceCount++ == 0) CreateSharedState();
}

CServerFunktion::~CServerFunktion() {
    try {
        // An exception leaving a destructor would end the process, so a failing close is
        // swallowed.
        m_Socket.Close();
    } catch (const CSocketError&) {
        // The socket is gone either way.
    }
    if (--s_InstanceCount == 0) DestroySharedState();
}

// The services of a pass are built on the main thread before any job exists,
// so the first instance sets up what all share, and the last one tears it down.
void CServerFunktion::CreateSharedState() {
    CConfig config;
    auto rasLock = platform::RegistryStore().GetDword(kRasLock);
    // ToggleDialLock flips the state, so it is called only while the lock is off; otherwise a
    // saved 1 would release a lock already held.
    if (rasLock && *rasLock == 1 && !s_DialLock) ToggleDialLock();
    std::string masterProxy;
    config.GetValue("PROXYSERVER", "MasterProxy", masterProxy);
    g_MasterProxy.Set(masterProxy);
}

void CServerFunktion::DestroySharedState() {
    ClearGuardState();
    platform::RegistryStore().SetDword(kRasLock, s_DialLock ? 1 : 0);
}

void CServerFunktion::SetBusy(uint8_t busy) {
    m_Busy = busy;
    // The flag is cleared before the wake, or the leader could look again while the service still
    // seems busy and leave its socket unwatched.
    if (!busy && g_Server) g_Server->WakeReadinessWait();
}

void CServerFunktion::SetServer(CServer* server) { g_Server = server; }

void CServerFunktion::DeleteConnectionParam(CConnection* connection) { connection->state.reset(); }

CConnection* CServerFunktion::CreateConnection() {
    auto* connection = new CConnection(this);
    try {
        if (m_StreamService) {
            m_Socket.Accept(connection->clientSocket);
            connection->clientSocket.GetLocalAddress(connection->localAddress, connection->localPort);
            connection->clientSocket.GetPeerAddress(connection->peerAddress, connection->peerPort);
            connection->hostName = connection->peerAddress;
        } else {
            GetSocket()->GetLocalAddress(connection->localAddress, connection->localPort);
        }
    } catch (const CSocketError& error) {
        // The connection is handed over all the same: its first step meets
        // the unopened socket and ends it. Running out of descriptors is
        // logged by the engine, once per episode.
        if (error.GetErrorCode() == win::WSAEMFILE)
            m_DescriptorShortage = true;
        else
            LogSocketError(error);
    }
    // Reached after a caught socket error too, since the connection is still handed on and its
    // step is what clears the flag.
    if (!m_StreamService) m_Busy = 1;
    return connection;
}

bool CServerFunktion::CheckRights(CConnection* connection, int serviceIndex) {
    return m_Rights.CheckAddress(connection, serviceIndex);
}

int32_t CServerFunktion::ReadServiceDatagram(void* buffer, uint32_t size, std::string& sender, uint16_t& senderPort,
                                             const std::function<void()>& reopen, bool dropOverlong) {
    BusyRelease release{this};
    return ReadOneDatagram(buffer, size, sender, senderPort, reopen, dropOverlong);
}

int32_t CServerFunktion::ReadOneDatagram(void* buffer, uint32_t size, std::string& sender, uint16_t& senderPort,
                                         const std::function<void()>& reopen, bool dropOverlong) {
    int32_t got = 0;
    try {
        got = m_Socket.ReadFrom(buffer, size);
    } catch (const CSocketError& error) {
        if (dropOverlong && error.GetErrorCode() == win::WSAEMSGSIZE) return 0;
        throw;
    }
    // After reopening, got is still -2, so this call answers 0; the new socket is first read by a
    // later call.
    if (got == -2) {
        m_Socket.Close();
        reopen();
    }
    if (got <= 0) return 0;
    m_Socket.GetFromAddress(sender, senderPort);
    return got;
}
