/*
 * Carries file transfers over UDP in short steps, so that one worker can serve many. The first
 * step, Begin, reads the request from the service's shared socket, opens a socket for this client
 * alone, takes a place under the transfer limit and sends the first packet. Later steps go to
 * Transfer, which takes at most one packet and then looks at the timer. The protocol itself lives
 * in TftpTransferState: it is handed packets and timeouts and returns the bytes to send, while the
 * code here does the socket work, the timing, the limit and the log.
 */
#include "services/CTftpServer.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "platform/ConfinedFolder.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemNames.h"
#include "platform/WinsockConstants.h"
#include "server/CConnection.h"
#include "server/EnglishDates.h"
#include "server/OwnNetworks.h"
#include "server/ServerClock.h"
#include "services/TftpPacket.h"
#include "services/TftpTransferState.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

const char* const kTftpLog = "TFtp.log";

// One packet of the largest size, per worker thread rather than per step,
// on the heap: a buffer in the thread's own storage is zeroed for every
// thread the process starts.
uint8_t* PacketBuffer() {
    // All transfers a worker serves share this buffer, so its contents hold only within one step;
    // whatever must last belongs in the TftpTransferState.
    static thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[tftp::kMaxPacket + 1]);
    return buffer.get();
}

// Reads one datagram; -1 when none waits or it was too long to be ours.
int32_t ReadDatagram(CStdSocket& socket, uint8_t* buffer, uint32_t size) {
    try {
        return socket.ReadFrom(buffer, size);
    } catch (const CSocketError& error) {
        if (error.GetErrorCode() == win::WSAEMSGSIZE) return -1;
        throw;
    }
}

} // namespace

CTftpServer::CTftpServer(uint32_t address, uint16_t port) : m_Address(address), m_Port(port) {
    OpenSocket();
    m_StreamService = 0;
}

void CTftpServer::OpenSocket() { m_Socket.Create(m_Address, m_Port, CStdSocket::kDatagram); }

std::string CTftpServer::RootFolder() {
    CConfig config;
    std::string root;
    // An empty setting counts as a missing one; otherwise it wouldn't name a folder of its own for
    // the transfers.
    if (!config.GetValue("TFTPSERVER", "RootDir", root) || root.empty()) root = "Tftp";
    return platform::SettingPath(root, platform::ProgramFolder());
}

ClientAddressLimit::Slot CTftpServer::Admit(const std::string& clientAddress) {
    // Never destroyed: a transfer that outlives the static objects still gives its place back.
    static auto* const transfers = new ClientAddressLimit("TFTP transfers", [] {
        const size_t inAll = ClientAddressLimit::ShareOfDescriptors(8, kDescriptorsPerTransfer, 64);
        // With 200 places in all, one address may hold 200 / 8 = 25; with 64 it may hold 8, which
        // is also the floor.
        return ClientAddressLimit::Caps{std::max<size_t>(8, inAll / 8), inAll};
    });
    return transfers->Take(clientAddress);
}

CConnection* CTftpServer::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Tftp Server";
    connection->state = std::make_unique<TftpTransferState>();
    // This time applies until the request brings a timeout of its own.
    connection->timer.Start(kDefaultTimeoutSeconds);
    return connection;
}

void CTftpServer::CleanUpConnectionParam(CConnection* connection) {
    auto* transfer = connection->State<TftpTransferState>();
    // A connection may come here without a transfer state, and then there is nothing to release.
    if (!transfer) return;
    transfer->file.reset();
    transfer->upload.reset(); // an upload that did not complete leaves no file
}

int CTftpServer::HandleConnection(CConnection* connection) {
    auto* transfer = connection->State<TftpTransferState>();
    if (!transfer) return 0;
    // Only this first step reads the service's socket. Once the state has left kRequest, packets
    // are read from the connection's own socket.
    if (transfer->state == TftpTransferState::kRequest) return Begin(connection, *transfer);
    if (transfer->state == TftpTransferState::kEnded) return 0;
    return Transfer(connection, *transfer);
}

int CTftpServer::Begin(CConnection* connection, TftpTransferState& transfer) {
    uint8_t* buffer = PacketBuffer();
    const int32_t got = ReadServiceDatagram(buffer, tftp::kMaxPacket, transfer.clientAddress, transfer.clientPort,
                                            [this] { OpenSocket(); }, true);
    if (got == 0) return 0;
    connection->timer.Restart();
    // A TFTP packet starts with a two-byte opcode, so anything shorter gets no answer, not even an
    // error.
    if (got < 2) return 0;
    // The service is meant for the local network: others get no answer.
    if (!IsOnOwnNetworks(transfer.clientAddress)) return 0;

    connection->secondSocket = std::make_unique<CStdSocket>();
    // Port 0 lets the system pick a free port, which becomes the server's transfer ID. The socket
    // has to exist before the request is parsed, since refusals are sent from it too.
    connection->secondSocket->Create(connection->localAddress, 0, CStdSocket::kDatagram);
    tftp::Request request;
    if (!tftp::ParseRequest(buffer, static_cast<size_t>(got), request)) {
        SendToClient(connection, transfer, tftp::BuildError(tftp::kIllegalOperation, "Illegal TFTP operation."));
        return 0;
    }
    // Taken only after the request has parsed, so malformed ones use up no place. The slot is kept
    // in the transfer state and so stays taken beyond this step.
    transfer.place = Admit(transfer.clientAddress);
    if (!transfer.place) {
        SendToClient(connection, transfer, tftp::BuildError(tftp::kNotDefined, "Too many transfers, try again later."));
        return 0;
    }
    platform::ConfinedFolder root(RootFolder());
    std::string first = transfer.Begin(request, root);
    // A timeout of 0 leaves the 5 seconds from CreateConnection running.
    if (transfer.timeout != 0) connection->timer.Start(transfer.timeout);
    SendToClient(connection, transfer, first);
    // The first packet may already end the transfer; it has been sent by then, and no further step
    // is needed.
    return transfer.state == TftpTransferState::kEnded ? 0 : 1;
}

int CTftpServer::Transfer(CConnection* connection, TftpTransferState& transfer) {
    // Comes before the timer check: a packet from the client restarts the timer, so one that
    // arrives at the last moment prevents a needless repeat.
    TakePacket(connection, transfer);
    if (transfer.state == TftpTransferState::kEnded) {
        // Transfers that ended without completing leave no line in the log.
        if (transfer.Completed()) WriteTftpLog(connection);
        return 0;
    }
    // Checked on every step, so packets of strangers can't hold a transfer open.
    if (!connection->timer.Expired()) return 1;
    std::string again = transfer.OnTimeout();
    // An empty string means there is nothing more to repeat, and the transfer is given up.
    if (again.empty()) return 0;
    SendToClient(connection, transfer, again);
    connection->timer.Restart();
    return 1;
}

void CTftpServer::TakePacket(CConnection* connection, TftpTransferState& transfer) {
    uint8_t* buffer = PacketBuffer();
    int32_t got = ReadDatagram(*connection->secondSocket, buffer, tftp::kMaxPacket);
    if (got < 0) return;
    std::string sender;
    uint16_t senderPort = 0;
    connection->secondSocket->GetFromAddress(sender, senderPort);
    // Address and port together identify the client's end of the transfer. Another sender gets an
    // error, but neither the transfer nor its timer is touched, so the real client can carry on.
    if (sender != transfer.clientAddress || senderPort != transfer.clientPort) {
        std::string refusal = tftp::BuildError(tftp::kUnknownTransferId, "Unknown transfer ID.");
        connection->secondSocket->SendTo(sender.c_str(), senderPort, refusal.data(),
                                         static_cast<int64_t>(refusal.size()), true);
        return;
    }
    connection->timer.Restart();
    std::string answer = transfer.OnPacket(buffer, static_cast<size_t>(got));
    // Not every packet calls for a reply; an empty answer sends nothing.
    if (!answer.empty()) SendToClient(connection, transfer, answer);
}

void CTftpServer::SendToClient(CConnection* connection, const TftpTransferState& transfer,
                               const std::string& packet) {
    connection->secondSocket->SendTo(transfer.clientAddress.c_str(), transfer.clientPort, packet.data(),
                                     static_cast<int64_t>(packet.size()), true);
}

void CTftpServer::WriteTftpLog(CConnection* connection) {
    auto* transfer = connection->State<TftpTransferState>();
    // Asked first, so that no line is put together for a log that isn't kept.
    if (!transfer || !g_LogFile.IsRecorded(kTftpLog)) return;
    std::string line(EnglishLogTime().substr(0, 128));
    line += " " + transfer->clientAddress.substr(0, 255);
    // Seen from the server: a read request sends the file out and is logged as tx, an upload as
    // rx.
    line += transfer->opcode == tftp::kReadRequest ? " tx " : " rx ";
    // Name and mode were chosen by the client, so they are cut to 255 and 32 characters and passed
    // through StrPrintable before they enter the log.
    line += StrPrintable(transfer->fileName.substr(0, 255)) + " " + StrPrintable(transfer->mode.substr(0, 32));
    // A read of boot.img in octet mode with 5120 bytes ends the line with: tx boot.img octet 5120.
    line += " " + std::to_string(transfer->totalBytes) + "\r\n";
    g_LogFile.AddLine(kTftpLog, line, true);
}
