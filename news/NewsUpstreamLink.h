#pragma once
// The connection of a news job to its upstream server, step by step: the
// name is looked up off the worker, the socket is bound to the adapter that
// reaches the server (or to the dial-up line, brought up for news), the
// connect completes without waiting, and reads keep the 120 s time-out. Each
// failure is logged to "Server.log" with the host and ends the link.
#include "server/CHostResolver.h"

#include <cstdint>
#include <memory>
#include <string>

class CConnection;
class CServerFunktion;

class NewsUpstreamLink {
public:
    static constexpr uint64_t kTimeoutSeconds = 120;

    // kOffline: the server needs the dial-up line and it could not be brought up.
    enum class Progress { kWaiting, kConnected, kFailed, kOffline };

    // Item 0 of an [IMPORTNEWSGROUP] value: a host, optionally ":" and a
    // port; without a port 563 with TLS, else 119.
    static void ParseServer(const std::string& item, bool tls, std::string& host, uint16_t& port);

    // A new link; the connection's outbound socket becomes its socket.
    void Begin(const std::string& host, uint16_t port, bool tls);
    // One step towards a connected socket.
    Progress Connect(CServerFunktion& job, CConnection* connection);
    // One receive into `buffer`: the count; 0 when nothing has arrived yet;
    // -1 when the server closed or fell silent for the time-out (logged).
    int32_t Receive(CServerFunktion& job, CConnection* connection, char* buffer, uint32_t size);
    // Sends a command line; false when the server has gone.
    bool Send(CServerFunktion& job, CConnection* connection, const std::string& text);
    const std::string& Host() const { return m_Host; }

private:
    void LogFailure(int number, const char* defaultText) const;
    Progress StartConnect(CServerFunktion& job, CConnection* connection);

    std::string m_Host;
    uint16_t m_Port = 0;
    bool m_Tls = false;
    bool m_Connecting = false;
    std::shared_ptr<CHostResolver::Lookup> m_Lookup;
};
