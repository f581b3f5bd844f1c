/*
 * Drives one outbound connection in steps: Begin sets the target, then Connect is called again for
 * as long as it answers kWaiting. It starts the name look-up, opens the socket through
 * StartConnect once the address is known, and from then on polls that socket. Receive and Send use
 * connection->secondSocket, so they need a finished Connect. The connection's one timer is started
 * afresh for the look-up, for the connect and after received data.
 */
#include "news/NewsUpstreamLink.h"

#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "platform/HostNames.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/CServerFunktion.h"

#include <netinet/in.h>

#include <cstdlib>

namespace {

const char* const kServerLog = "Server.log";
const char* const kCannotConnect = "Kann Verbindung zum Server \"%.255s\" nicht aufbauen.";
const char* const kSilent = "Server: \"%.255s\" sendet nicht mehr, Operation abgebrochen.";
const char* const kClosed = "Server: \"%.255s\" trennt die Verbindung, Operation abgeborchen.";

} // namespace

void NewsUpstreamLink::ParseServer(const std::string& item, bool tls, std::string& host, uint16_t& port) {
    const size_t colon = item.find(':');
    host = item.substr(0, colon);
    if (colon == std::string::npos) {
        port = tls ? 563 : 119;
        return;
    }
    // `host:8119` gives 8119. After a colon no default applies: `host:` gives port 0, which
    // Connect turns into a failure.
    port = static_cast<uint16_t>(std::strtoul(item.c_str() + colon + 1, nullptr, 10));
}

void NewsUpstreamLink::Begin(const std::string& host, uint16_t port, bool tls) {
    m_Host = host;
    m_Port = port;
    m_Tls = tls;
    // Both must be cleared when a link is used again: a leftover look-up would supply the former
    // host's address, and a set m_Connecting would poll the former socket.
    m_Connecting = false;
    m_Lookup.reset();
}

void NewsUpstreamLink::LogFailure(int number, const char* defaultText) const {
    g_LogFile.AddLineText(kServerLog, CLanguage::GetText(number, defaultText), StrPrintable(m_Host).c_str());
}

NewsUpstreamLink::Progress NewsUpstreamLink::Connect(CServerFunktion& job, CConnection* connection) {
    if (m_Connecting) {
        const int connected = connection->secondSocket->IsConnected();
        if (connected == 1) {
            connection->timer.Start(kTimeoutSeconds);
            return Progress::kConnected;
        }
        // A connect still under way when the timer runs out falls through to the failure below, as
        // a refused one does.
        if (connected == 0 && !connection->timer.Expired()) return Progress::kWaiting;
        LogFailure(350, kCannotConnect);
        return Progress::kFailed;
    }
    if (!m_Lookup) {
        const uint64_t id = connection->id;
        // The callback holds the id and not the pointer, so it never touches a connection that
        // ended while the look-up was running.
        m_Lookup = CHostResolver::Start(m_Host, CHostResolver::kDaemon, [id] { CServer::WakeFromAnyThread(id); });
        connection->timer.Start(kTimeoutSeconds);
    }
    if (!m_Lookup->Done()) {
        if (!connection->timer.Expired()) {
            connection->activity.AwaitWake();
            return Progress::kWaiting;
        }
        LogFailure(350, kCannotConnect);
        return Progress::kFailed;
    }
    if (!m_Lookup->Found() || m_Port == 0) {
        LogFailure(350, kCannotConnect);
        return Progress::kFailed;
    }
    return StartConnect(job, connection);
}

NewsUpstreamLink::Progress NewsUpstreamLink::StartConnect(CServerFunktion& job, CConnection* connection) {
    const std::string address = platform::FormatIPv4(m_Lookup->Address());
    std::string adapter;
    if (!job.FindLocalAdapter(address, adapter)) {
        // Reached when no local adapter leads to the server. kOffline is returned without a call
        // to LogFailure, unlike kFailed.
        if (!job.DialOnDemand(0, 0, 1)) return Progress::kOffline;
        adapter = job.GetDialUpAddress();
    }
    try {
        auto socket = std::make_unique<CStdSocket>();
        // With no particular adapter to bind to, the system chooses the source address.
        if (adapter.empty() || adapter == "0.0.0.0")
            socket->Create(INADDR_ANY, 0, CStdSocket::kStream);
        else
            socket->Create(adapter, 0, CStdSocket::kStream);
        if (m_Tls) {
            socket->SetSSL(false);
            // Without TLS at hand the login would go out in the clear.
            if (!socket->sslOn) {
                LogFailure(350, kCannotConnect);
                return Progress::kFailed;
            }
            // The peer is checked against the configured host name, since the connect below is
            // given only a numeric address.
            socket->ExpectTlsPeerName(m_Host);
        }
        const int result = socket->Connect(address.c_str(), m_Port);
        // Handed over only after Connect has returned: if a socket call above throws, the local
        // pointer frees the socket and secondSocket keeps what it had.
        connection->secondSocket = std::move(socket);
        connection->timer.Start(kTimeoutSeconds);
        m_Connecting = true;
        // Any result but 1 is left to the IsConnected poll of the next step, which m_Connecting
        // now selects.
        return result == 1 ? Progress::kConnected : Progress::kWaiting;
    } catch (const CSocketError&) {
        LogFailure(350, kCannotConnect);
        return Progress::kFailed;
    }
}

int32_t NewsUpstreamLink::Receive(CServerFunktion& job, CConnection* connection, char* buffer, uint32_t size) {
    const int32_t got = connection->secondSocket->Read(buffer, size);
    // The socket's codes are turned round for the caller: Read's 0 for a closed connection becomes
    // -1, and its negative result becomes 0 until the timer expires.
    if (got == 0) {
        LogFailure(352, kClosed);
        return -1;
    }
    if (got < 0) {
        if (!connection->timer.Expired()) return 0;
        LogFailure(351, kSilent);
        return -1;
    }
    job.MarkDialUpActivity();
    // Each block received restarts the 120 seconds, so a slow server that keeps sending is not cut
    // off.
    connection->timer.Restart();
    return got;
}

bool NewsUpstreamLink::Send(CServerFunktion& job, CConnection* connection, const std::string& text) {
    // Nothing to send counts as success and does not mark the dial-up line as active.
    if (text.empty()) return true;
    if (connection->secondSocket->Send(text.data(), static_cast<int64_t>(text.size())) < 0) {
        LogFailure(352, kClosed);
        return false;
    }
    job.MarkDialUpActivity();
    return true;
}
