#pragma once
// The PNA proxy for RealAudio players: the player names the server in an
// option exchange; the proxy connects to it, passes the player's opening
// message on with the player's UDP port replaced by one of its own, relays
// the TCP connection both ways and forwards the server's audio datagrams to
// the player (and an optional second channel from the player to the server).
// One service per adapter with RealProxy=1, on [PORTNUMBERS] PnaProxy.
#include "server/CServerFunktion.h"

#include <cstdint>
#include <string>

struct PnaConnectionState;

class CPnaProxy : public CServerFunktion {
public:
    // Seconds the options, the connect or the opening message may take.
    static constexpr uint64_t kSetupTimeout = 60;
    // A relay without any traffic for this long ends.
    static constexpr uint64_t kIdleTimeout = 900;
    static constexpr int kRightsIndex = 6;

    CPnaProxy(uint32_t address, uint16_t port);
    ~CPnaProxy() override;

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

private:
    int ReadOptions(CConnection* connection, PnaConnectionState& record);
    static bool ReadPlayer(CConnection* connection, PnaConnectionState& record);
    int ReadPlayerPort(CConnection* connection, PnaConnectionState& record);
    int Connect(CConnection* connection, PnaConnectionState& record);
    int SendStatus(CConnection* connection, PnaConnectionState& record);
    int ReadOpening(CConnection* connection, PnaConnectionState& record);
    int SendOpening(CConnection* connection, PnaConnectionState& record);
    int ReadServerReply(CConnection* connection, PnaConnectionState& record);
    int Relay(CConnection* connection, PnaConnectionState& record);
    // False when the relay ended for want of the client's right.
    bool StillGranted(CConnection* connection, PnaConnectionState& record);

    // Reads from the socket behind the pending bytes: the count, -1 nothing
    // there, 0 closed (also when nothing more may be held).
    static int32_t ReadBehindPending(CStdSocket& socket, std::string& pending);
    // Sends a status record (after the version record when asked) and closes.
    static int Refuse(CConnection* connection, PnaConnectionState& record, int32_t code, bool withVersion = false);
    // Forwards one waiting datagram from `in` to the host and port, when it
    // comes from `sender`; true when one was forwarded.
    bool ForwardDatagram(CStdSocket& in, CStdSocket& out, const std::string& sender, const std::string& host,
                         uint16_t port);
};
