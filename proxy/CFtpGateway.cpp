// The FTP gateway's steps: commands to the gateway (states 0, 1), the
// connect and the server's greeting (2, 3), the control relay with PORT and
// "227" rewritten (4), and the one data connection (5, 6, 7).
#include "proxy/CFtpGateway.h"

#include "foundation/StringHelpers.h"
#include "platform/HostNames.h"
#include "proxy/FtpGatewayState.h"
#include "proxy/GatewayLogin.h"
#include "proxy/RightsRecheck.h"
#include "server/BoundedRelay.h"
#include "server/CConnection.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// Each text carries its own CRLF, because Reply sends the characters as they stand and adds
// nothing.
const char* const kGreeting = "220 FTP Gateway at Ixta Server ready\r\n";
const char* const kNotAvailable = "421 Service not available, closing control connection.\r\n";
const char* const kSyntaxError = "501 Syntax error in parameters or arguments.\r\n";

// A control line holds no CR but the one before its LF: a peer that ends
// lines at a lone CR would read a second command or reply behind it (a PORT
// the gateway never saw, or a "227" it never rewrote).
bool IsOneLine(const std::string& piece) { return StrFindLoneCr(piece) == std::string::npos; }

// Returns false so that RelayControl can hand the result straight back. The socket isn't touched
// here: the next call of HandleConnection finds kClose and runs the shutdown.
bool Stop(FtpGatewayState& record) {
    record.state = FtpGatewayState::kClose;
    return false;
}

// Commands clients send before they log in, answered so the session goes on
// (a client that tries TLS or asks for features first then logs in as usual).
const char* AnswerBeforeLogin(const std::string& verb) {
    // The verb must come in upper case, as GatewayCommand passes it. A null result means the
    // gateway has no answer, and GatewayCommand then closes the session.
    if (verb == "FEAT" || verb == "AUTH") return "502 Command not implemented.\r\n";
    if (verb == "SYST") return "530 Please login with USER and PASS.\r\n";
    return nullptr;
}

// The line without its line end.
std::string WithoutLineEnd(const std::string& text) {
    // Cuts at the first CR, or at the first LF when there is no CR. With neither, find gives npos
    // and substr returns the whole text, so calling this on a line already cut changes nothing.
    const size_t cr = text.find('\r');
    return text.substr(0, cr != std::string::npos ? cr : text.find('\n'));
}

// The text after a command's first blank, without the line end.
std::string Argument(const std::string& line) {
    // Only the first blank splits: "PASS a b\r\n" gives "a b", while "PASS\r\n" gives an empty
    // string.
    const std::string text = WithoutLineEnd(line);
    const size_t blank = text.find(' ');
    return blank == std::string::npos ? std::string() : text.substr(blank + 1);
}

// The reply code at the start of a line; 0 when there is none.
int ReplyCode(const std::string& line) {
    // The casts matter because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])))
        return 0;
    // Three digits are certain here, so stoi can't throw and the result is at most 999.
    return std::stoi(line.substr(0, 3));
}

// Sends by the string's size, so a relayed line that holds a NUL byte still goes on whole. Reply,
// in contrast, measures its text up to the NUL.
bool Send(CStdSocket& socket, const std::string& bytes) {
    return socket.Send(bytes.data(), static_cast<int64_t>(bytes.size())) >= 0;
}

} // namespace

CFtpGateway::CFtpGateway(uint32_t address, uint16_t port) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_StreamService = 1;
}

// Adds the gateway's own record to the connection that the base class makes. HandleConnection and
// CleanUpConnectionParam fetch it from there again. The timer starts here, so a client that
// connects and sends nothing is cut off by ReadLines.
CConnection* CFtpGateway::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Ftp Gateway";
    auto record = std::make_unique<State>();
    connection->timer.Start(kCommandTimeout);
    // A client that isn't served starts in kClose: its first step goes straight to the shutdown
    // and it never sees the greeting.
    if (!TargetConnector::ServesClient(connection->peerAddress)) record->state = State::kClose;
    // The connection owns the record from here on and the local pointer is empty, so the state has
    // to be set before this move.
    connection->state = std::move(record);
    return connection;
}

// A session can end in the middle of a transfer, so its data sockets are closed here too.
void CFtpGateway::CleanUpConnectionParam(CConnection* connection) {
    if (auto* record = connection->State<State>()) CloseDataSockets(*record);
}

void CFtpGateway::CloseDataSockets(FtpGatewayState& record) {
    // Can be called in any state and repeatedly: empty pointers are skipped, and each closed
    // socket is reset so that it counts as absent afterwards.
    for (auto* socket : {&record.dataListenSocket, &record.dataAcceptedSocket, &record.dataOutboundSocket}) {
        if (*socket) (*socket)->Close();
        socket->reset();
    }
}

bool CFtpGateway::ParseHostPort(const std::string& text, std::string& address, uint16_t& port) {
    size_t at = text.find_first_of("0123456789");
    if (at == std::string::npos) return false;
    int numbers[6];
    for (int i = 0; i < 6; ++i) {
        if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return false;
        int value = 0;
        size_t digits = 0;
        // Stopping after four digits keeps the value from overflowing. "12345" is read as 1234,
        // which the test below refuses because it is above 255.
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 4) {
            value = value * 10 + (text[at++] - '0');
            ++digits;
        }
        if (value > 255) return false;
        numbers[i] = value;
        if (i < 5) {
            // The comma must follow the digits directly, so "1, 2" fails. Behind the sixth number
            // nothing is checked, which lets the closing bracket or the line end pass.
            if (at >= text.size() || text[at] != ',') return false;
            ++at;
        }
    }
    address = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]) +
              "." + std::to_string(numbers[3]);
    // With both numbers at most 255 the largest result is 65535, so the cast loses nothing.
    port = static_cast<uint16_t>(numbers[4] * 256 + numbers[5]);
    return true;
}

void CFtpGateway::Reply(CConnection* connection, const char* text) {
    connection->clientSocket.Send(text, static_cast<int64_t>(std::char_traits<char>::length(text)));
}

// Runs one step of the session. It answers 0 when the connection is finished and 1 when another
// step should follow. Methods that want to end the session set kClose and answer 1, which leaves
// the shutdown to the next step.
int CFtpGateway::HandleConnection(CConnection* connection) {
    auto* record = connection->State<State>();
    if (!record) return 0;
    // In kClose a peer that has left is no reason to stop here, since GracefulShutDown decides
    // when the connection is done.
    if (record->state != State::kClose && connection->clientSocket.PeerLeft()) return 0;
    switch (record->state) {
    case State::kGreet:
        Reply(connection, kGreeting);
        record->state = State::kCommands;
        return 1;
    case State::kCommands: return Commands(connection, *record);
    case State::kConnecting: return Connecting(connection, *record);
    case State::kServerGreeting: return ServerGreeting(connection, *record);
    case State::kRelay:
    case State::kDataPending:
    case State::kDataConnecting:
    case State::kDataRelay:
        // From the relay on, the rights are tested again while the session runs, so a client that
        // loses them is cut off even in the middle of a transfer.
        if (!RightsRecheck::StillGranted(connection, record->rightsTimer,
                                         [&] { return CheckRights(connection, kRightsIndex); }, "FTP-Gateway")) {
            record->state = State::kClose;
            return 1;
        }
        // The control lines go first: a PORT, a 227 or an error reply can change the state and the
        // data sockets that the three tests below look at.
        if (!RelayControl(connection, *record)) return 1;
        // Each test reads the state afresh instead of using else, so one step can accept the data
        // connection, finish the outgoing connect and already relay the first bytes.
        if (record->state == State::kDataPending) DataPending(connection, *record);
        if (record->state == State::kDataConnecting) DataConnecting(*record);
        if (record->state == State::kDataRelay) DataRelay(*record);
        return 1;
    default: return connection->clientSocket.GracefullShutDown() ? 0 : 1;
    }
}

// Works off the lines already buffered before it reads more, with at most one read per step.
int CFtpGateway::Commands(CConnection* connection, State& record) {
    std::string piece;
    bool whole = false;
    while (record.clientLines.Next(piece, whole)) {
        if (!whole) {
            record.state = State::kClose; // no command to the gateway is that long
            return 1;
        }
        if (!IsOneLine(piece)) {
            Reply(connection, kSyntaxError);
            continue;
        }
        // An answer of 0 or more ends the step at once and leaves later lines in clientLines. A
        // PASS sent right behind "USER name@host" thus waits there until RelayControl takes it for
        // the server.
        const int answer = GatewayCommand(connection, record, piece);
        if (answer >= 0) return answer;
    }
    // Restarting on each arrival makes the time-out measure the client's silence, not the length
    // of the whole login.
    if (ReadLines(connection, record, connection->clientSocket, record.clientLines)) connection->timer.Restart();
    return 1; // the lines are taken on the next step
}

// Decides by the first four letters in upper case. There are two ways through: a line that names
// the server goes on to NameServer, while a plain USER and PASS are only stored for it and the
// gateway keeps reading.
int CFtpGateway::GatewayCommand(CConnection* connection, State& record, const std::string& line) {
    record.commandLine = line;
    const std::string verb = StrToUpper(line.substr(0, 4));
    if (verb == "OPEN" || verb == "HOST" || verb == "SITE") {
        // Skips the four letters and the blank. The line end is still on the text and is cut off
        // in NameServer.
        record.host = line.size() > 5 ? line.substr(5) : std::string();
        // Tells Connecting that the server's greeting belongs to the client. After "USER
        // name@host" the client has had its greeting already, so ServerGreeting keeps the server's
        // 220 back and sends the stored command.
        record.openCommand = 1;
        return NameServer(connection, record);
    }
    if (verb == "USER") {
        // The last "@" splits, so a user name may hold one itself: "USER a@b@host" sends "USER
        // a@b" to host.
        const size_t at = line.rfind('@');
        if (at != std::string::npos) {
            record.host = line.substr(at + 1);
            record.commandLine = line.substr(0, at);
            return NameServer(connection, record);
        }
        record.userName = Argument(line);
        Reply(connection, "331 User name okay, need password\r\n");
        return -1;
    }
    // The password is only stored here, and NameServer tests it once a server is named, so this
    // 230 says nothing yet about rights. A PASS before any USER falls through and closes the
    // session.
    if (verb == "PASS" && !record.userName.empty()) {
        record.password = Argument(line);
        Reply(connection, "230 User logged in, proceed\r\n");
        return -1;
    }
    if (const char* answer = AnswerBeforeLogin(verb)) {
        Reply(connection, answer);
        return -1;
    }
    // Any other command, QUIT included, ends the session without a reply.
    record.state = State::kClose;
    return 1;
}

// Takes record.host apart, checks the rights and starts the connect. "OPEN host:2121 bob" gives
// the host "host", port 2121 and the user name "bob", which replaces a name stored by USER.
int CFtpGateway::NameServer(CConnection* connection, State& record) {
    std::string host = WithoutLineEnd(record.host);
    // The blank has to be cut before the colon is looked for, otherwise the user name would land
    // in the port text and make it invalid.
    if (const size_t blank = host.find(' '); blank != std::string::npos) {
        record.userName = host.substr(blank + 1);
        host.erase(blank);
    }
    // 0 stands for no port given and becomes 21 below; -1 marks text that is no number.
    record.port = 0;
    if (const size_t colon = host.find(':'); colon != std::string::npos) {
        const std::string text = host.substr(colon + 1);
        host.erase(colon);
        // At most five digits keep stoi from throwing. A value such as 99999 gets through here and
        // is refused by the range test further down.
        const bool decimal = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
        record.port = decimal ? std::stoi(text) : -1;
    }
    record.host = host;
    // The stored name and password are tried only when the connection doesn't have the rights
    // already.
    if (!CheckRights(connection, kRightsIndex)) {
        const bool granted = GatewayLogin::Check(*this, m_Rights, connection, "FTPGW:" + record.userName,
                                                 record.userName, record.password, kRightsIndex);
        // The password is dropped right after this use, whether the login succeeded or not.
        record.password.clear();
        if (!granted) {
            Reply(connection, kNotAvailable);
            record.state = State::kClose;
            return 1;
        }
    }
    // Tested after the rights, so a client without them gets the 421 whatever it typed.
    if (host.empty() || record.port < 0 || record.port > 65535) {
        Reply(connection, kSyntaxError);
        record.state = State::kClose;
        return 1;
    }
    // Starts the time anew for the connect, so what the login took doesn't count against the
    // server.
    connection->timer.Start(kCommandTimeout);
    record.target.Start(*connection, host, static_cast<uint16_t>(record.port ? record.port : 21));
    record.state = State::kConnecting;
    return 1;
}

int CFtpGateway::Connecting(CConnection* connection, State& record) {
    using Status = TargetConnector::Status;
    // Polls the connect that NameServer started. The second socket is used only after Connected.
    switch (record.target.Step(*this, *connection, connection->secondSocket)) {
    case Status::Pending:
        if (connection->timer.Expired()) record.state = State::kClose;
        return 1;
    case Status::Connected:
        // The client's probes came with its relay place.
        connection->secondSocket->EnableKeepAlive();
        // The time until the next rights check counts from here, as NameServer has just checked
        // them.
        record.rightsTimer.Restart();
        record.state = record.openCommand ? State::kRelay : State::kServerGreeting;
        return 1;
    case Status::OnThisMachine:
    case Status::Refused: // the client's address holds its share of relays already
        Reply(connection, kNotAvailable);
        record.state = State::kClose;
        return 1;
    // The other outcomes close without a reply to the client.
    default: record.state = State::kClose; return 1;
    }
}

// True when bytes came and were added to `lines`; the connection ends when
// the peer closed or the time-out passed, and otherwise waits for more.
bool CFtpGateway::ReadLines(CConnection* connection, State& record, CStdSocket& socket, FtpControlLines& lines) {
    char buffer[4096];
    const int32_t got = socket.Read(buffer, sizeof buffer);
    // A read of 0 means the peer closed, and a negative one that nothing is there yet. The timer
    // is tested before the bytes are used, so what arrives too late is dropped.
    if (got == 0 || connection->timer.Expired()) {
        record.state = State::kClose;
        return false;
    }
    if (got < 0) {
        // Without this a silent peer would cause no further step, and the time-out would go
        // unnoticed.
        connection->activity.WakeAt(connection->timer.ExpiresAt());
        return false;
    }
    lines.Append(buffer, static_cast<size_t>(got));
    return true;
}

// Runs only after "USER name@host". It swallows the server's greeting and then sends the stored
// USER command in the client's name.
int CFtpGateway::ServerGreeting(CConnection* connection, State& record) {
    std::string piece;
    bool whole = false;
    while (record.serverLines.Next(piece, whole)) {
        if (!whole) continue; // an over-long greeting line is no final 220
        const int code = ReplyCode(piece);
        // In a greeting of several lines, "220-Welcome" is skipped for its hyphen, and only the
        // closing "220 Ready" counts.
        if (code == 0 || piece.size() < 4 || piece[3] != ' ') continue;
        if (code != 220) {
            // A server that turns us away tells the client why.
            Send(connection->clientSocket, piece);
            record.state = State::kClose;
            return 1;
        }
        // What the server sent behind its 220 can't be an answer to USER, so it is dropped before
        // the relay starts.
        record.serverLines.Clear();
        // The command lost its line end together with "@host". Cutting first and then adding CRLF
        // leaves exactly one line end either way.
        Send(*connection->secondSocket, WithoutLineEnd(record.commandLine) + "\r\n");
        MarkDialUpActivity();
        record.state = State::kRelay;
        return 1;
    }
    // Unlike in Commands, arriving bytes don't restart the timer, so a greeting that trickles in
    // can't stretch the wait.
    if (ReadLines(connection, record, *connection->secondSocket, record.serverLines)) MarkDialUpActivity();
    return 1;
}

// Takes the client's direction first, then the server's. Whole lines go through ClientLine and
// ServerLine, which may rewrite them; pieces of over-long lines are passed on as they are.
bool CFtpGateway::RelayControl(CConnection* connection, State& record) {
    CStdSocket& server = *connection->secondSocket;
    char buffer[16384];
    int32_t got = BoundedRelay::ReadWhenDrained(connection->clientSocket, server, buffer, sizeof buffer);
    if (got == 0) {
        record.state = State::kClose;
        return false;
    }
    // A negative count only means nothing new came. The loop below still runs, because lines left
    // over from the login may be waiting in clientLines.
    if (got > 0) record.clientLines.Append(buffer, static_cast<size_t>(got));
    std::string piece;
    bool whole = false;
    while (record.clientLines.Next(piece, whole)) {
        if (!IsOneLine(piece)) {
            // A command is refused whole; a piece of an over-long line can't be.
            if (!whole) return Stop(record);
            // Only this command is refused; the session and the lines behind it go on.
            Reply(connection, kSyntaxError);
        } else if (whole) {
            ClientLine(connection, record, piece);
        } else {
            Send(server, piece);
        }
    }
    got = BoundedRelay::ReadWhenDrained(server, connection->clientSocket, buffer, sizeof buffer);
    if (got == 0) {
        record.state = State::kClose;
        return false;
    }
    if (got > 0) {
        MarkDialUpActivity();
        record.serverLines.Append(buffer, static_cast<size_t>(got));
    }
    while (record.serverLines.Next(piece, whole)) {
        // A reply can't be passed on as one line: nothing more goes on.
        if (!IsOneLine(piece)) return Stop(record);
        if (whole)
            ServerLine(connection, record, piece);
        else
            Send(connection->clientSocket, piece);
    }
    return record.state != State::kClose;
}

uint16_t CFtpGateway::ListenForData(State& record, const std::string& localAddress) {
    // There is one data connection at a time, so a new PORT or 227 drops the sockets of the one
    // before.
    CloseDataSockets(record);
    auto listener = std::make_unique<CStdSocket>();
    // Port 0 lets the system choose a free port, and GetLocalAddress reads back which one it was.
    listener->Create(localAddress, 0, CStdSocket::kStream);
    listener->Listen();
    std::string address;
    uint16_t port = 0;
    listener->GetLocalAddress(address, port);
    record.dataListenSocket = std::move(listener);
    return port;
}

void CFtpGateway::ClientLine(CConnection* connection, State& record, const std::string& line) {
    CStdSocket& server = *connection->secondSocket;
    const std::string verb = StrToUpper(line.substr(0, 4));
    if (verb == "EPRT" || verb == "EPSV" || verb == "LPRT" || verb == "LPSV") {
        // The gateway rewrites only PORT and "227": clients fall back to them.
        Reply(connection, "502 Command not implemented\r\n");
        return;
    }
    if (verb != "PORT") {
        Send(server, line);
        MarkDialUpActivity();
        return;
    }
    std::string announced;
    uint16_t port = 0;
    // When the numbers don't parse, nothing has been changed yet: the earlier data sockets and the
    // state stay as they were.
    if (!ParseHostPort(line.substr(4), announced, port)) {
        Reply(connection, kSyntaxError);
        return;
    }
    std::string serverSide;
    uint16_t unused = 0;
    // The gateway's address on the server's side is the one the server can reach, so the listener
    // is opened there and named in the rewritten PORT.
    server.GetLocalAddress(serverSide, unused);
    const uint16_t listening = ListenForData(record, serverSide);
    // The data connection goes only to the client that sent the command.
    record.dataAddress = connection->peerAddress;
    record.dataPort = port;
    record.passive = false;
    // DataPending compares each caller with this address: after PORT the server connects to the
    // gateway, after a 227 the client does.
    record.dataAcceptFrom = record.target.TargetAddress();
    std::string commas = serverSide;
    std::replace(commas.begin(), commas.end(), '.', ',');
    char rewritten[128];
    // The port goes out as high and low byte: 5001 becomes 19,137.
    std::snprintf(rewritten, sizeof rewritten, "PORT %.64s,%i,%i\r\n", commas.c_str(), listening >> 8,
                  listening & 0xFF);
    Send(server, rewritten);
    MarkDialUpActivity();
    record.state = State::kDataPending;
}

void CFtpGateway::ServerLine(CConnection* connection, State& record, const std::string& line) {
    std::string announced;
    uint16_t port = 0;
    if (line.compare(0, 4, "227 ") == 0 && ParseHostPort(line.substr(4), announced, port)) {
        // The mirror of PORT: the listener stands on the address by which the client reached the
        // gateway.
        const uint16_t listening = ListenForData(record, connection->localAddress);
        // The data connection goes only to the server that sent the reply.
        record.dataAddress = record.target.TargetAddress();
        record.dataPort = port;
        record.passive = true;
        record.dataAcceptFrom = connection->peerAddress;
        const uint32_t own = platform::ParseDottedIPv4(connection->localAddress).value_or(0);
        // Printing the bytes in memory order relies on the parsed value holding the first number
        // of the address in its first byte.
        const auto* bytes = reinterpret_cast<const uint8_t*>(&own);
        char rewritten[128];
        std::snprintf(rewritten, sizeof rewritten, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)\r\n", bytes[0],
                      bytes[1], bytes[2], bytes[3], listening >> 8, listening & 0xFF);
        Send(connection->clientSocket, rewritten);
        record.state = State::kDataPending;
        return;
    }
    // An error reply such as 550 while the data connection is awaited means that no transfer will
    // come, so the listener is given up. In the later data states the reply is just passed on, and
    // the transfer ends when a side closes.
    if (record.state == State::kDataPending && ReplyCode(line) > 399) {
        CloseDataSockets(record);
        record.state = State::kRelay;
    }
    Send(connection->clientSocket, line);
}

// Needs the listener that ListenForData made, since kDataPending is set only after that call. The
// select with 0 just looks and doesn't wait.
void CFtpGateway::DataPending(CConnection* connection, State& record) {
    if (!record.dataListenSocket->ReadSelect(0)) return;
    auto accepted = std::make_unique<CStdSocket>();
    record.dataListenSocket->Accept(*accepted);
    std::string peer;
    uint16_t peerPort = 0;
    if (!accepted->GetPeerAddress(peer, peerPort) || peer != record.dataAcceptFrom) {
        accepted->Close(); // a stranger can't take the transfer's place
        // The listener and the state stay, so the right peer can still connect on a later step.
        return;
    }
    record.dataListenSocket->Close();
    record.dataListenSocket.reset();
    record.dataAcceptedSocket = std::move(accepted);
    // After a 227 the outgoing connection goes to the server, after PORT to the client, so it is
    // bound to the address already in use on that side.
    const std::string binding = record.passive ? record.target.LocalAddress() : connection->localAddress;
    record.dataOutboundSocket = std::make_unique<CStdSocket>();
    record.dataOutboundSocket->Create(binding.empty() ? "0.0.0.0" : binding, 0, CStdSocket::kStream);
    record.dataTimer.Start(kCommandTimeout);
    // Set before the connect, so that a connect still under way is followed up by DataConnecting
    // without any further change here.
    record.state = State::kDataConnecting;
    try {
        if (record.dataOutboundSocket->Connect(record.dataAddress.c_str(), record.dataPort) == 1)
            record.state = State::kDataRelay;
    } catch (const CSocketError&) {
        // Only the transfer is lost; the control relay goes on and the client can start another.
        CloseDataSockets(record);
        record.state = State::kRelay;
    }
}

// Polls the connect: 1 is connected, a negative value failed, and anything else waits until
// dataTimer runs out.
void CFtpGateway::DataConnecting(State& record) {
    const int connected = record.dataOutboundSocket->IsConnected();
    if (connected == 1) {
        record.state = State::kDataRelay;
    } else if (connected < 0 || record.dataTimer.Expired()) {
        CloseDataSockets(record);
        record.state = State::kRelay;
    }
}

void CFtpGateway::DataRelay(State& record) {
    int closed = 0;
    RelayBothWays(*record.dataAcceptedSocket, *record.dataOutboundSocket, closed);
    if (closed) {
        // Both sides are closed together. In FTP's stream mode the closed connection is what marks
        // the end of the file, so the receiver has to see it.
        CloseDataSockets(record);
        record.state = State::kRelay;
    }
}
