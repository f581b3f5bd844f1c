#pragma once
// The outbound leg of a gateway: look the target up off the worker, refuse a
// client-chosen target on this machine, choose the address to bind to (a
// local adapter, else the dial-up line), then connect without waiting. The
// socket becomes the connection's second socket.
#include "server/CHostResolver.h"

#include <cstdint>
#include <memory>
#include <string>

class CConnection;
class CServerFunktion;

class TargetConnector {
public:
    enum class Status {
        Resolving,
        Connecting,
        Connected,
        NotFound,      // the name has no address
        OnThisMachine, // a client-chosen target that is this machine
        NoLine,        // the dial-up line could not be brought up
        Failed,        // the connect was refused or failed
    };

    // With rights off only clients of the machine's own networks are served:
    // a relay open to anybody would carry their traffic under our address.
    static bool ServesClient(const std::string& peerAddress);

    // Starts the look-up. `clientChosen` refuses targets on this machine;
    // `sourcePort` (0: any) is tried first for the outbound socket and
    // dropped when it is in use.
    void Start(CConnection* connection, const std::string& host, uint16_t port, bool clientChosen,
               uint16_t sourcePort = 0);
    // One non-waiting look at the progress; creates and connects the socket
    // once the name is known.
    Status Poll(CServerFunktion& service, CConnection* connection);
    // The target's address as text once resolved.
    const std::string& Address() const { return m_Address; }
    // The address the outbound socket was bound to.
    const std::string& BindAddress() const { return m_BindAddress; }
    bool Started() const { return m_Started; }

private:
    Status ConnectResolved(CServerFunktion& service, CConnection* connection);

    std::shared_ptr<CHostResolver::Lookup> m_Lookup;
    std::string m_Address;
    std::string m_BindAddress;
    uint16_t m_Port = 0;
    uint16_t m_SourcePort = 0;
    bool m_ClientChosen = true;
    bool m_Started = false;
    Status m_Status = Status::Resolving;
};
