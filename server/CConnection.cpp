/*
 * Counts each connection in and out, process-wide and with its owner if it has one, and on
 * destruction closes its sockets before calling the owner's DeleteConnectionParam.
 */
#include "server/CConnection.h"

#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "platform/DebugOutput.h"
#include "server/CServerFunktion.h"
#include "server/CServer.h"

std::atomic<int> g_ConnectionCount{0};

namespace {
std::atomic<uint64_t> g_NextConnectionId{1};
}

namespace {

// Called from the destructor, where an escaping exception would end the process: a CSocketError is
// logged and goes no further.
void CloseLoggingFailure(CStdSocket& socket) {
    try {
        socket.Close();
    } catch (const CSocketError& error) {
        platform::OutputDebugString("Netzwerksfehler aufgetreten\n");
        CServer::LogRepeatedFailure(
            "CServer",
            CLogFile::IntLine(CLanguage::GetText(200, "Netzwerks - Fehler: %i aufgetreten."), error.GetErrorCode()));
    }
}

} // namespace

CConnection::CConnection(CServerFunktion* owner) : id(g_NextConnectionId++), owner(owner) {
    ++g_ConnectionCount;
    if (owner) ++owner->m_LiveConnections;
}

CConnection::~CConnection() {
    CloseLoggingFailure(clientSocket);
    if (secondSocket) {
        CloseLoggingFailure(*secondSocket);
        secondSocket.reset();
    }
    if (owner) owner->DeleteConnectionParam(this);
    // Reset here, not left to member destruction: that runs after this body, when the owner may
    // already be gone.
    state.reset();
    --g_ConnectionCount;
    // The last touch of the owner: from here on it may be deleted.
    if (owner) --owner->m_LiveConnections;
}
