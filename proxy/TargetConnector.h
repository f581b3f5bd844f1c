#pragma once
// The outgoing TCP connection of a gateway or relay, made without a step ever
// waiting: the target's name is looked up off the worker, a client-chosen
// target on this machine is refused (judged on the resolved address), the
// socket is bound to the local adapter for the target or else to the dial-up
// line, brought up when needed, and the connect runs non-blocking. The caller
// steps it until it answers something other than Pending and bounds the whole
// with its own timer. The connector holds the client address's place for
// the relay (BoundedRelay::Admit) as long as it lives.
#include "server/CHostResolver.h"
#include "server/ClientAddressLimit.h"

#include <cstdint>
#include <memory>
#include <string>

class CConnection;
class CServerFunktion;
class CStdSocket;

class TargetConnector {
public:
    enum class Status {
        Pending,       // the look-up or the connect is under way
        Connected,
        NotFound,      // the name has no address
        OnThisMachine, // a client-chosen target that is this machine
        DialFailed,    // the dial-up line was needed and could not be brought up
        Failed,        // the socket could not be made, or the connect was refused or failed
        Refused,       // the client's address holds its share of relays already
    };

    struct Options {
        // Refuse targets on this machine: a target the client chose must not
        // lead back into the daemon.
        bool refuseThisMachine = true;
        // Bind to the local adapter for the target, else to the dial-up line,
        // dialling when needed. Without it the socket binds to any address
        // and the line is never dialled.
        bool useDialUp = true;
        // The local port tried first (0: any); dropped for any port when it
        // is in use.
        uint16_t sourcePort = 0;
    };

    // With rights off only clients of the machine's own networks are served:
    // a relay open to anybody would carry their traffic under our address.
    static bool ServesClient(const std::string& peerAddress);

    // Takes the client's place for the relay and starts the look-up; the
    // connection is woken when it is done.
    void Start(CConnection& connection, const std::string& host, uint16_t port, Options options);
    // With the default options: a client-chosen target, over the line when needed.
    void Start(CConnection& connection, const std::string& host, uint16_t port);
    bool Started() const { return m_Started; }
    // One non-waiting step: creates `socket` once the address is known and
    // judged, then looks at the connect. A final answer stays as it is.
    Status Step(CServerFunktion& service, CConnection& connection, std::unique_ptr<CStdSocket>& socket);

    // The target's address (dotted) once resolved.
    const std::string& TargetAddress() const { return m_Address; }
    // The local address the socket was bound to ("0.0.0.0" for any).
    const std::string& LocalAddress() const { return m_Local; }
    // The Winsock code of a failed look-up, socket or connect, 0 when none.
    int32_t Error() const { return m_Error; }

private:
    Status Resolved(CServerFunktion& service, std::unique_ptr<CStdSocket>& socket);
    bool ChooseLocalAddress(CServerFunktion& service);
    std::unique_ptr<CStdSocket> CreateSocket() const;
    Status Finish(Status status) { return m_Status = status; }

    Options m_Options;
    ClientAddressLimit::Slot m_Place;
    bool m_Started = false;
    Status m_Status = Status::Pending;
    std::shared_ptr<CHostResolver::Lookup> m_Lookup;
    uint16_t m_Port = 0;
    std::string m_Address;
    std::string m_Local = "0.0.0.0";
    int32_t m_Error = 0;
};
