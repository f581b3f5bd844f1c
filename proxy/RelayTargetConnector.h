#pragma once
// The outgoing TCP connection of a relaying service, made without a step
// ever waiting: the target's name is looked up off the worker, the resolved
// address is judged, the dial-up line is brought up when the target lies
// outside the local networks, and the connect runs non-blocking. The caller
// steps it until it answers something other than Pending and bounds the
// whole with its own timer.
#include "server/CHostResolver.h"

#include <cstdint>
#include <memory>
#include <string>

class CConnection;
class CServerFunktion;
class CStdSocket;

class RelayTargetConnector {
public:
    enum class Result {
        Pending,
        Connected,
        NotFound,   // the name has no address
        OwnMachine, // the target is this machine, which clients may not reach this way
        DialFailed, // the line was needed and could not be brought up
        Failed,     // the connect was refused or failed
    };

    struct Rules {
        // Refuse targets on this machine (client-chosen targets).
        bool refuseThisMachine = true;
        // Bind to the local adapter or the dial-up line, dialling when needed.
        bool useDialUp = true;
    };

    explicit RelayTargetConnector(Rules rules) : m_Rules(rules) {}

    // Starts the look-up; the connection is woken when it is done.
    void Start(CConnection& connection, const std::string& host, uint16_t port);
    bool Started() const { return m_Started; }
    // One step: creates `socket` once the address is known and judged.
    Result Step(CServerFunktion& service, CConnection& connection, std::unique_ptr<CStdSocket>& socket);

    // After Connected: the target's address (dotted) and the local address
    // the socket was bound to ("0.0.0.0" for any).
    const std::string& TargetAddress() const { return m_Address; }
    const std::string& LocalAddress() const { return m_Local; }
    // The Winsock code of a failed look-up or connect, 0 when none.
    int32_t Error() const { return m_Error; }

private:
    Result Connect(CServerFunktion& service, std::unique_ptr<CStdSocket>& socket);

    Rules m_Rules;
    bool m_Started = false;
    std::shared_ptr<CHostResolver::Lookup> m_Lookup;
    uint16_t m_Port = 0;
    std::string m_Address;
    std::string m_Local = "0.0.0.0";
    int32_t m_Error = 0;
};
