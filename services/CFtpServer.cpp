#include "services/CFtpServer.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/CommandLineReader.h"
#include "foundation/StringHelpers.h"
#include "platform/WinConstants.h"
#include "server/CConnection.h"
#include "server/EnglishDates.h"
#include "server/ProcessGlobals.h"
#include "server/ServerClock.h"
#include "server/CServer.h"
#include "server/CommandRun.h"
#include "server/SessionClient.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

const char* const kNetworkError = "Netzwerks - Fehler: %i aufgetreten.";
const char* const kAborted = "426 Connection closed; transfer aborted.\r\n";
const char* const kNoDataConnection = "425 Can't open data connection.\r\n";
const char* const kUnrecognized = "500 Syntax error, command unrecognized.\r\n";

// One buffer per worker for the reads and sends of a step: most steps of an
// idle connection read nothing, and a fresh 64 KiB each time would cost more
// than the step itself.
char* StepBuffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[CFtpServer::kDataChunk]);
    return buffer.get();
}

// A download sent straight from the file learns of the client's going from
// its own send, which the client's reset fails; a listing and a TLS stream
// are looked at before each piece.
bool LooksBeforeSending(const CStdSocket& data, const FtpSessionState& record) {
    if (!record.listing.empty()) return true;
    return record.file && (!record.file->IsEof() || !record.unsent.empty()) && !data.CanSendFile();
}

void CloseQuietly(std::unique_ptr<CStdSocket>& socket) {
    if (!socket) return;
    try {
        socket->Close();
    } catch (const CSocketError&) {
        // The socket is gone either way.
    }
    socket.reset();
}

} // namespace

void CFtpServer::LogNetworkError(const CSocketError& error) {
    CServer::LogRepeatedFailure("CFtpServer",
                                CLogFile::IntLine(CLanguage::GetText(200, kNetworkError), error.GetErrorCode()));
}

CFtpServer::CFtpServer(uint32_t address, uint16_t port) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_StreamService = 1;
}

CConnection* CFtpServer::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Ftp Server";
    SessionClient::Accepted(connection->clientSocket);
    auto record = std::make_unique<FtpSessionState>();
    record->onDialUp = connection->localAddress == GetDialUpAddress();
    connection->state = std::move(record);
    try {
        connection->clientSocket.KeepUrgentDataInline();
    } catch (const CSocketError&) {
        // Only the urgent byte of an ABOR would be lost.
    }
    return connection;
}

void CFtpServer::CleanUpConnectionParam(CConnection* connection) {
    auto* record = connection->State<FtpSessionState>();
    if (!record) return;
    // A transfer cut short by the client's leaving is logged as incomplete.
    if (record->file) WriteTransferLog(connection, *record, false);
    WriteAccessLog(connection, *record, kLoggedOut);
    CloseQuietly(record->passiveSocket);
    CloseQuietly(connection->secondSocket);
    record->file.reset();
    record->addressProgram.reset();
}

int CFtpServer::HandleConnection(CConnection* connection) {
    auto& record = *connection->State<FtpSessionState>();
    if (SessionClient::Vanished(connection->clientSocket)) return 0;
    ReadControlMeanwhile(connection, record);
    switch (record.state) {
    case FtpSessionState::kGreeting:
        return Greet(connection, record);
    case FtpSessionState::kCommand:
        return ReadCommand(connection, record);
    case FtpSessionState::kOpenData:
        return OpenDataConnection(connection, record);
    case FtpSessionState::kConnectPending:
        return AwaitConnect(connection, record);
    case FtpSessionState::kTransfer:
        return Transfer(connection, record);
    case FtpSessionState::kSwitchTls:
        return SwitchToTls(connection, record);
    case FtpSessionState::kPassiveAddress:
        return AwaitPassiveAddress(connection, record);
    case FtpSessionState::kListing:
        return ContinueListing(connection, record);
    default:
        return connection->clientSocket.GracefullShutDown() ? 0 : 1;
    }
}

void CFtpServer::SendReply(CConnection* connection, FtpSessionState& record, const std::string& reply) {
    if (reply.empty()) return;
    connection->clientSocket.Send(reply.data(), static_cast<int64_t>(reply.size()));
    if (record.onDialUp) MarkDialUpActivity();
    if (g_DebugMode) g_LogFile.AddLineText("Ftp_Prot.log", "OUT \"%s\"", reply.c_str());
}

int CFtpServer::Greet(CConnection* connection, FtpSessionState& record) {
    const int32_t limit = CConfig().GetLong("FTPSERVER", "MaxConnections");
    if (IsLoginBlocked(connection, "FTP")) {
        SendReply(connection, record,
                  "530 Brute Force Attack, your IP has been looked, and futher _access is not allowed.\r\n");
        record.state = FtpSessionState::kClosing;
    } else if (limit > 0 && LiveConnections() > limit) {
        SendReply(connection, record, "421 Service not available, Too many users.\r\n");
        record.state = FtpSessionState::kClosing;
    } else {
        SendReply(connection, record, "220 Ftp service of Ixta-Server ready\r\n");
        connection->timer.Start(kIdleSeconds);
        record.state = FtpSessionState::kCommand;
    }
    return 1;
}

// ---- the control channel ----------------------------------------------------

bool CFtpServer::ReadControl(CConnection* connection, FtpSessionState& record, bool& arrived) {
    arrived = false;
    // Once the client's end has been read, a read only finds it again.
    if (SessionClient::Ended(connection->clientSocket)) return false;
    char* bytes = StepBuffer();
    const int32_t count = connection->clientSocket.Read(bytes, kControlRead);
    if (count == 0) return false;
    if (count < 0) return true;
    arrived = true;
    std::string_view fresh(bytes, static_cast<size_t>(count));
    if (record.skippingLongLine) {
        // The rest of a refused line goes as it comes.
        const size_t end = fresh.find('\n');
        if (end == std::string_view::npos) return true;
        fresh.remove_prefix(end + 1);
        record.skippingLongLine = false;
    }
    record.input.append(fresh);
    return true;
}

void CFtpServer::ReadControlMeanwhile(CConnection* connection, FtpSessionState& record) {
    switch (record.state) {
    case FtpSessionState::kOpenData:
    case FtpSessionState::kConnectPending:
    case FtpSessionState::kPassiveAddress:
    case FtpSessionState::kListing:
        break;
    default:
        // The command and transfer states read for themselves; a TLS switch
        // must not read what belongs to the handshake.
        return;
    }
    bool arrived = false;
    if (ReadControl(connection, record, arrived)) RefuseWhatDoesNotWait(connection, record);
}

// The commands that come while a data connection opens wait in the input,
// as much as one longest line with its line end. Each line behind them is
// refused at once, as the command state refuses an over-long line, and the
// rest of an unfinished one is dropped as it comes: so the input stays
// bounded while it is read on.
void CFtpServer::RefuseWhatDoesNotWait(CConnection* connection, FtpSessionState& record) {
    static constexpr size_t kMaxWaiting = kMaxLine + 1;
    if (record.input.size() <= kMaxWaiting) return;
    const size_t lastEnd = record.input.rfind('\n', kMaxWaiting - 1);
    const size_t refusedFrom = lastEnd == std::string::npos ? 0 : lastEnd + 1;
    const std::string_view refused = std::string_view(record.input).substr(refusedFrom);
    const bool unfinished = refused.back() != '\n';
    const size_t lines = static_cast<size_t>(std::count(refused.begin(), refused.end(), '\n')) + (unfinished ? 1 : 0);
    record.input.resize(refusedFrom);
    record.skippingLongLine = unfinished;
    std::string replies;
    for (size_t i = 0; i < lines; ++i) replies += kUnrecognized;
    SendReply(connection, record, replies);
}

bool CFtpServer::NextLine(CConnection* connection, FtpSessionState& record, bool trace) {
    // A line's text ends at its first CR.
    static constexpr CommandLineReader kCommandLines({kMaxLine, 0, true, false});
    // The input always begins at a line start: ReadControl drops the rest of
    // a refused line before it reaches the input.
    bool unfinished = false;
    std::string line;
    switch (kCommandLines.Next(record.input, unfinished, line)) {
    case CommandLineReader::Result::kMore:
        return false;
    case CommandLineReader::Result::kTooLong:
        record.skippingLongLine = unfinished;
        SendReply(connection, record, kUnrecognized);
        return false;
    case CommandLineReader::Result::kLine:
        break;
    }
    const size_t blank = line.find(' ');
    record.line = line.substr(0, blank);
    record.argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (trace && g_DebugMode) {
        const bool secret = record.line.size() == 4 && strncasecmp(record.line.c_str(), "PASS", 4) == 0;
        g_LogFile.AddLineText("Ftp_Prot.log", "IN \"%s\"", secret ? "PASS ****" : line.c_str());
    }
    return true;
}

int CFtpServer::ReadCommand(CConnection* connection, FtpSessionState& record) {
    if (!NextLine(connection, record, true)) {
        bool arrived = false;
        if (!ReadControl(connection, record, arrived) || connection->timer.Expired()) {
            record.state = FtpSessionState::kClosing;
            return 1;
        }
        if (!arrived) return 1;
        connection->timer.Restart();
        if (!NextLine(connection, record, true)) return 1;
    }
    std::string reply;
    int transfer = 0;
    if (!ExecuteCommand(connection, record, reply, transfer)) record.state = FtpSessionState::kClosing;
    SendReply(connection, record, reply);
    record.line.clear();
    record.argument.clear();
    return 1;
}

int CFtpServer::SwitchToTls(CConnection* connection, FtpSessionState& record) {
    // What the client sent behind AUTH came in the clear: none of it counts.
    record.input.clear();
    record.skippingLongLine = false;
    connection->clientSocket.SwitchToSSL(true);
    record.state = FtpSessionState::kCommand;
    return 1;
}

// ---- reading a folder for LIST and NLST ---------------------------------------

int CFtpServer::ContinueListing(CConnection* connection, FtpSessionState& record) {
    std::vector<DirectoryEntry> entries;
    const bool done = record.folderListing->Next(entries);
    ++record.listingSlices;
    record.listing += record.listingNames ? FormatNameListing(entries) : FormatLongListing(entries, record.listingTime);
    if (!done) {
        CommandRun::GiveWorkerBack();
        return 1;
    }
    record.folderListing.reset();
    if (record.listingVirtualFolders) record.listing += ListVirtualFolders(record, record.listingTime);
    std::string reply;
    StartTransfer(record, false, reply);
    SendReply(connection, record, reply);
    return 1;
}

// ---- opening the data connection --------------------------------------------

void CFtpServer::DataFailed(CConnection* connection, FtpSessionState& record, const std::string& reply) {
    CloseQuietly(connection->secondSocket);
    CloseQuietly(record.passiveSocket);
    record.file.reset();
    record.listing.clear();
    record.pendingReply.clear();
    record.portPort = 0;
    record.passive = false;
    if (record.dataWaitCut) connection->timer.Start(kIdleSeconds);
    record.dataWaitCut = false;
    if (record.state != FtpSessionState::kClosing) record.state = FtpSessionState::kCommand;
    SendReply(connection, record, reply);
}

int CFtpServer::OpenDataConnection(CConnection* connection, FtpSessionState& record) {
    try {
        if (!record.passive) {
            auto data = std::make_unique<CStdSocket>();
            if (connection->clientSocket.sslOn) data->SetSSL(true);
            data->reuseAddress = true;
            try {
                data->Create(connection->localAddress, 20, CStdSocket::kStream);
            } catch (const CSocketError&) {
                // Port 20 needs the privilege to bind low ports.
                data = std::make_unique<CStdSocket>();
                if (connection->clientSocket.sslOn) data->SetSSL(true);
                data->Create(connection->localAddress, 0, CStdSocket::kStream);
            }
            const int connected = data->Connect(record.portAddress.c_str(), record.portPort);
            connection->secondSocket = std::move(data);
            connection->timer.Restart();
            record.state = connected ? FtpSessionState::kTransfer : FtpSessionState::kConnectPending;
            return 1;
        }
        // The listening socket is the second socket while it waits, so the
        // engine wakes the connection when the client connects.
        if (record.passiveSocket) connection->secondSocket = std::move(record.passiveSocket);
        if (!connection->secondSocket) {
            DataFailed(connection, record, kNoDataConnection);
            return 1;
        }
        CStdSocket& listener = *connection->secondSocket;
        while (listener.ReadSelect(0)) {
            auto data = std::make_unique<CStdSocket>();
            listener.Accept(*data);
            std::string address;
            uint16_t port = 0;
            data->GetPeerAddress(address, port);
            if (address != connection->peerAddress) {
                // Only the client itself may take its data connection.
                CloseQuietly(data);
                continue;
            }
            CloseQuietly(connection->secondSocket);
            connection->secondSocket = std::move(data);
            connection->timer.Start(kIdleSeconds);
            record.dataWaitCut = false;
            record.state = FtpSessionState::kTransfer;
            return 1;
        }
        // A client that ended its sending opens no data connection it has
        // not opened yet: after a short grace the transfer gets its 425, the
        // commands behind it their answers, and the session ends.
        if (SessionClient::Ended(connection->clientSocket) && !record.dataWaitCut) {
            record.dataWaitCut = true;
            connection->timer.Start(kEndedClientDataSeconds);
        }
        if (connection->timer.Expired()) DataFailed(connection, record, kNoDataConnection);
    } catch (const CSocketError& error) {
        LogNetworkError(error);
        DataFailed(connection, record, kNoDataConnection);
    }
    return 1;
}

int CFtpServer::AwaitConnect(CConnection* connection, FtpSessionState& record) {
    int connected = -1;
    try {
        connected = connection->secondSocket->IsConnected();
    } catch (const CSocketError& error) {
        LogNetworkError(error);
    }
    if (connected == 1) {
        connection->timer.Restart();
        record.state = FtpSessionState::kTransfer;
    } else if (connected < 0 || connection->timer.Expired()) {
        DataFailed(connection, record, kNoDataConnection);
    }
    return 1;
}

// ---- moving data ------------------------------------------------------------

void CFtpServer::EndTransfer(CConnection* connection, FtpSessionState& record, bool complete) {
    record.line.clear();
    record.argument.clear();
    if (record.file) {
        WriteTransferLog(connection, record, complete);
        record.file.reset();
    }
    record.listing.clear();
    record.unsent.clear();
}

void CFtpServer::AbortTransfer(CConnection* connection, FtpSessionState& record) {
    SendReply(connection, record, kAborted);
    EndTransfer(connection, record, false);
}

int CFtpServer::Transfer(CConnection* connection, FtpSessionState& record) {
    try {
        CStdSocket& data = *connection->secondSocket;
        // An upload ends by the client's close, which its reads see once every
        // byte (TLS-buffered ones too) is taken. A download whose last bytes
        // are out is complete, however soon the client closes.
        if (!record.upload && LooksBeforeSending(data, record) && data.IsConnectionDropped()) {
            record.pendingReply.clear();
            AbortTransfer(connection, record);
        } else {
            // A client that ended its sending still gets what it asked for:
            // the command state meets its end once the transfer is done.
            bool arrived = false;
            if (record.input.find('\n') == std::string::npos) ReadControl(connection, record, arrived);
            if (arrived) connection->timer.Restart();
            if (NextLine(connection, record, false)) {
                const std::string pending = record.pendingReply;
                std::string reply = pending;
                int transfer = 1;
                if (!ExecuteCommand(connection, record, reply, transfer)) record.state = FtpSessionState::kClosing;
                if (transfer == 1) {
                    AbortTransfer(connection, record);
                    record.pendingReply = reply;
                } else {
                    SendReply(connection, record, reply);
                    record.pendingReply = pending;
                }
                record.line.clear();
                record.argument.clear();
            }
        }
        MoveData(connection, record);
    } catch (const CSocketError& error) {
        LogNetworkError(error);
        CloseQuietly(connection->secondSocket);
        EndTransfer(connection, record, false);
        DataFailed(connection, record, kAborted);
    }
    return 1;
}

void CFtpServer::MoveData(CConnection* connection, FtpSessionState& record) {
    if (!record.listing.empty()) {
        SendListing(connection, record);
    } else if (!record.file) {
        CloseQuietly(connection->secondSocket);
        const bool quitting = record.state == FtpSessionState::kClosing;
        record.portPort = 0;
        record.passive = false;
        if (!quitting) record.state = FtpSessionState::kCommand;
        SendReply(connection, record, record.pendingReply);
        record.pendingReply.clear();
    } else if (connection->timer.Expired()) {
        // Every wait has an end: a client that neither sends nor takes data.
        record.pendingReply = kAborted;
        EndTransfer(connection, record, false);
    } else if (record.upload) {
        ReceiveFileChunk(connection, record);
    } else {
        SendFileChunk(connection, record);
    }
}

void CFtpServer::SendListing(CConnection* connection, FtpSessionState& record) {
    const size_t piece = std::min<size_t>(record.listing.size(), kDataChunk);
    const int64_t sent = connection->secondSocket->Send(record.listing.data(), static_cast<int64_t>(piece), true);
    if (sent < 0) {
        // The client closed before it had the listing.
        record.pendingReply = kAborted;
        record.listing.clear();
        return;
    }
    record.listing.erase(0, static_cast<size_t>(sent));
    if (sent > 0) connection->timer.Restart();
    if (record.onDialUp && sent > 0) MarkDialUpActivity();
}

// Every send on the data connection is a single attempt, so it never holds
// output: a plain one can always send straight from the file.
void CFtpServer::SendFileChunk(CConnection* connection, FtpSessionState& record) {
    if (connection->secondSocket->CanSendFile())
        SendStraightFromFile(connection, record);
    else
        SendThroughBuffer(connection, record);
}

// What the network takes now, up to the step's share; the file's end is
// where the system finds it, so a file that grows or shrinks meanwhile is
// sent as far as it reaches.
void CFtpServer::SendStraightFromFile(CConnection* connection, FtpSessionState& record) {
    CStdSocket& data = *connection->secondSocket;
    const int fd = record.file->GetHandle();
    int64_t sent = 0;
    while (sent < kDirectStep) {
        const int64_t count = data.SendFile(fd, record.fileOffset, kDirectStep - sent);
        if (count == CStdSocket::kFileEnded) {
            CountSent(connection, record, sent);
            EndTransfer(connection, record, true);
            return;
        }
        if (count < 0) {
            CountSent(connection, record, sent);
            ClientLeftDownload(connection, record);
            return;
        }
        if (count == 0) break;
        record.fileOffset += count;
        sent += count;
    }
    CountSent(connection, record, sent);
}

void CFtpServer::SendThroughBuffer(CConnection* connection, FtpSessionState& record) {
    CStdSocket& data = *connection->secondSocket;
    if (!record.unsent.empty()) {
        const int64_t sent = data.Send(record.unsent.data(), static_cast<int64_t>(record.unsent.size()), true);
        if (sent < 0) {
            ClientLeftDownload(connection, record);
            return;
        }
        record.unsent.erase(0, static_cast<size_t>(sent));
        CountSent(connection, record, sent);
        return;
    }
    CStdFile& file = *record.file;
    if (file.IsEof()) {
        EndTransfer(connection, record, true);
        return;
    }
    char* buffer = StepBuffer();
    file.Read(buffer, kDataChunk);
    const int64_t read = file.GetReadCount();
    if (read == 0) {
        // A file that can't be read on must not look complete. The file
        // goes with the transfer's end: its state is asked first.
        const bool complete = file.IsEof();
        EndTransfer(connection, record, complete);
        if (!complete) record.pendingReply = kAborted;
        return;
    }
    const int64_t sent = data.Send(buffer, read, true);
    if (sent < 0) {
        ClientLeftDownload(connection, record);
        return;
    }
    if (sent < read) record.unsent.assign(buffer + sent, static_cast<size_t>(read - sent));
    CountSent(connection, record, sent);
}

void CFtpServer::CountSent(CConnection* connection, FtpSessionState& record, int64_t sent) {
    if (sent <= 0) return;
    record.bytes += sent;
    connection->timer.Restart();
    if (record.onDialUp) MarkDialUpActivity();
}

void CFtpServer::ClientLeftDownload(CConnection* connection, FtpSessionState& record) {
    record.pendingReply = kAborted;
    EndTransfer(connection, record, false);
}

void CFtpServer::ReceiveFileChunk(CConnection* connection, FtpSessionState& record) {
    char* buffer = StepBuffer();
    const int32_t count = connection->secondSocket->Read(buffer, kDataChunk);
    if (count < 0) return;
    if (count == 0) {
        const bool written = !record.file->WriteFailed();
        if (!written) record.pendingReply = kAborted;
        EndTransfer(connection, record, written);
        return;
    }
    if (!record.file->Write(buffer, count)) {
        // A full disk: the upload is cut short, never reported as stored.
        record.pendingReply = kAborted;
        EndTransfer(connection, record, false);
        return;
    }
    record.bytes += count;
    connection->timer.Restart();
    if (record.onDialUp) MarkDialUpActivity();
}

// ---- logs -------------------------------------------------------------------

void CFtpServer::WriteTransferLog(CConnection* connection, FtpSessionState& record, bool complete) {
    if (!g_LogFile.IsRecorded("Ftp.log")) return;
    const int64_t seconds = std::llabs(ServerTimeNow() - record.transferStart);
    char line[4096];
    std::snprintf(line, sizeof line, "%.128s %i %.255s %llu %.1024s %c %c %c %c FTP %c %.255s %c\r\n",
                  EnglishLogTime().c_str(), static_cast<int>(seconds), StrPrintable(HostNameOf(connection).substr(0, 255)).c_str(),
                  static_cast<unsigned long long>(record.bytes), StrPrintable(record.transferPath.substr(0, 1024)).c_str(), 'b',
                  '-', record.upload ? 'i' : 'o', 'r', '0',
                  record.user.empty() ? "*" : StrPrintable(record.user.substr(0, 255)).c_str(), complete ? 'c' : 'i');
    g_LogFile.AddLine("Ftp.log", line, true);
}

void CFtpServer::WriteAccessLog(CConnection* connection, FtpSessionState& record, AccessKind kind) {
    if (!g_LogFile.IsRecorded("Ftp_Access.log")) return;
    std::string what;
    switch (kind) {
    case kLoggedIn:
        what = "logged in ";
        break;
    case kWrongPassword:
        what = "wrong password, _access denied ";
        break;
    case kLoggedOut:
        what = "logged out ";
        break;
    case kEnter:
        what = "enter  " + StrPrintable(record.baseFolder.substr(0, 512)) + StrPrintable(record.virtualPath.substr(0, 512));
        break;
    }
    char line[2048];
    std::snprintf(line, sizeof line, "%.128s %.255s %.255s %s\r\n", EnglishLogTime().c_str(),
                  StrPrintable(HostNameOf(connection).substr(0, 255)).c_str(), StrPrintable(record.user.substr(0, 255)).c_str(), what.c_str());
    g_LogFile.AddLine("Ftp_Access.log", line, true);
}
