#include "server/CServerFunktion.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "platform/RegistryStore.h"
#include "server/CConnection.h"
#include "server/CServer.h"

std::string g_MasterProxy;

std::atomic<int> CServerFunktion::s_InstanceCount{0};
std::atomic<bool> CServerFunktion::s_DialLock{false};
std::atomic<bool> CServerFunktion::s_NoBruteForce{false};

namespace {

const char* const kRasLock = "RasLock";

void LogSocketError(const CSocketError& error) {
    g_LogFile.AddLineInt("Server.log", CLanguage::GetText(200, "Netzwerks - Fehler: %i aufgetreten."),
                         error.GetErrorCode());
}

} // namespace

CServerFunktion::CServerFunktion() {
    if (s_InstanceCount++ == 0) CreateSharedState();
}

CServerFunktion::~CServerFunktion() {
    try {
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
    if (rasLock && *rasLock == 1 && !s_DialLock) ToggleDialLock();
    s_NoBruteForce = config.GetLong("ALLGEMEIN", "NoBruteForce") == 1;
    g_MasterProxy.clear();
    config.GetValue("PROXYSERVER", "MasterProxy", g_MasterProxy);
}

void CServerFunktion::DestroySharedState() {
    platform::RegistryStore().SetDword(kRasLock, s_DialLock ? 1 : 0);
}

void CServerFunktion::SetBusy(uint8_t busy) {
    m_Busy = busy;
    if (!busy && g_Server) g_Server->WakeAcceptThread();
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
        // the unopened socket and ends it.
        LogSocketError(error);
    }
    if (!m_StreamService) m_Busy = 1;
    return connection;
}

void CServerFunktion::ResolveHostName(CConnection*) {}

bool CServerFunktion::IsOnline() { return false; }

bool CServerFunktion::IsDialling() { return false; }

std::string CServerFunktion::GetDialUpAddress() { return "0.0.0.0"; }

bool CServerFunktion::IsDialLocked() { return s_DialLock; }

void CServerFunktion::ToggleDialLock() {
    if (s_DialLock) {
        s_DialLock = false;
        return;
    }
    s_DialLock = CConfig().GetLong("RASPARAMETER", "UseRas") == 1;
}

bool CServerFunktion::GetDialUpError(std::string*, int* number) {
    if (number) *number = 0;
    return false;
}

int CServerFunktion::RequestHangUp(uint8_t, uint8_t) { return 0; }

bool CServerFunktion::CheckRights(CConnection*, int) {
    // Without user rights every client may use every service; with them on,
    // only entries of the rights table admit, and there are none yet.
    return CConfig().GetLong("USERRIGHTS", "ActivateUserRights") != 1;
}
