/*
 * Answers the tray program's datagrams: each request is read, checked for the right to give that
 * command, carried out and replied to in the same buffer. HandleConnection takes one datagram per
 * call, and Execute turns it into the reply. Execute asks IsPrivileged before it acts, so a
 * refused command changes nothing. Commands that concern mail or the daemon's end only place a
 * request with g_Server, so the reply can leave before the work is done.
 */
#include "server/CRemote.h"

#include "foundation/CConfig.h"
#include "foundation/RemoteProtocol.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/OwnNetworks.h"
#include "server/ProcessGlobals.h"
#include "server/ServiceTable.h"

#include <cstring>

namespace {

using namespace remote;

// The rights' service index of remote administration.
constexpr int kRightsIndex = 8;

struct Reply {
    uint8_t status = 0;
    std::string answer;
    uint8_t value = 0;
};

// The low byte goes first: a port of 8080 (0x1F90) with two bytes is appended as 0x90, 0x1F.
void PutLittleEndian(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace

CRemote::CRemote(uint32_t address, uint16_t port) : m_Address(address), m_Port(port) {
    char name[256] = {};
    std::string addressText;
    CStdSocket::GetLocalHostAddress(name, sizeof name, addressText);
    g_LocalHostName = name;
    OpenSocket();
    m_StreamService = 0;
}

// Shared by the constructor and the read callback in HandleConnection, so a reopened socket gets
// the same address and port.
void CRemote::OpenSocket() { m_Socket.Create(m_Address, m_Port, CStdSocket::kDatagram); }

CConnection* CRemote::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Remote";
    return connection;
}

bool CRemote::IsPrivileged(CConnection* connection, const std::string& sender) {
    if (IsOwnAddress(sender)) return true;
    // The rights checks admit everybody while they are off: here only a
    // right actually granted counts.
    if (CConfig().GetLong("USERRIGHTS", "ActivateUserRights") != 1) return false;
    // CheckRights is given only the connection and the index, so the sender has to be stored in
    // the connection first.
    connection->peerAddress = sender;
    return CheckRights(connection, kRightsIndex);
}

size_t CRemote::Execute(CConnection* connection, const std::string& sender, uint8_t* buffer) {
    Reply reply;
    reply.status = 1;
    const auto command = static_cast<Command>(buffer[2]);
    if (NeedsPrivilege(command) && !IsPrivileged(connection, sender)) {
        reply.status = 0; // refused, not done
    } else {
        switch (command) {
        case kOwnAddress:
            reply.answer = connection->localAddress;
            break;
        case kDialUpState:
            // The first match wins: on line gives 3 while dialling and 1 otherwise; off line, a
            // dial lock (4) hides a dial error (2), and 0 means neither.
            reply.value = IsOnline() ? (IsDialling() ? 3 : 1) : IsDialLocked() ? 4 : GetDialUpError() ? 2 : 0;
            break;
        case kLiveConnections:
            PutLittleEndian(reply.answer, static_cast<uint32_t>(g_ConnectionCount.load()), 4);
            break;
        case kMailNow:
            g_Server->RequestMailJob(1);
            g_Server->RequestMailJob(0);
            break;
        case kHangUp:
            RequestHangUp(0, 0);
            break;
        case kToggleDialLock:
            // Without a dial-up line the lock can't come on: refused, not done.
            reply.status = ToggleDialLock();
            break;
        case kDialLock:
            reply.value = IsDialLocked();
            break;
        case kAdminPort: {
            CConfig config;
            PutLittleEndian(reply.answer, ServiceTable::ConfigPort(config), 2);
            reply.answer.push_back(config.GetLong("ALLGEMEIN", "HttpsConfig") == 1 ? 1 : 0);
            break;
        }
        case kPrivilegeQuery:
            reply.value = IsPrivileged(connection, sender);
            break;
        case kStop:
            g_Server->RequestStop();
            break;
        default:
            reply.status = 0;
            break;
        }
    }
    // Bytes 0 and 1 stay as received, so the sender gets its own sequence bytes back. The value
    // byte follows the answer even when it is zero, which is why the length counts one more.
    buffer[2] = reply.status;
    buffer[3] = static_cast<uint8_t>(reply.answer.size());
    std::memcpy(buffer + kReplyHead, reply.answer.data(), reply.answer.size());
    buffer[kReplyHead + reply.answer.size()] = reply.value;
    return kReplyHead + reply.answer.size() + 1;
}

int CRemote::HandleConnection(CConnection* connection) {
    uint8_t buffer[kMaxRequest + 1] = {};
    std::string sender;
    uint16_t senderPort = 0;
    // The callback reopens the socket from inside the read. A result of 0 ends the call without a
    // reply.
    const int32_t got = ReadServiceDatagram(buffer, kMaxRequest, sender, senderPort, [this] { OpenSocket(); });
    if (got == 0) return 0;

    // Anything but a request's length is no request (noise, a probe, another
    // protocol): refused like an unknown command, its bytes never read as one.
    if (got != kRequestLength) buffer[2] = 0;
    size_t length = Execute(connection, sender, buffer);
    m_Socket.SendTo(sender.c_str(), senderPort, reinterpret_cast<const char*>(buffer), length, 1);
    return 0;
}
