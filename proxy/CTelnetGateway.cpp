// The Telnet gateway's prompts, line editor and relay.
#include "proxy/CTelnetGateway.h"

#include "foundation/CLanguage.h"
#include "proxy/GatewayLogin.h"
#include "proxy/RightsRecheck.h"
#include "proxy/TelnetGatewayState.h"
#include "server/CConnection.h"

#include <chrono>
#include <cstdio>

namespace {

// The four option commands from kWill to kDont have consecutive codes, 251 to 254, so one range
// test in CommandLength covers them all.
constexpr uint8_t kIac = 255;
constexpr uint8_t kSubnegotiation = 250;
constexpr uint8_t kSubnegotiationEnd = 240;
constexpr uint8_t kWill = 251;
constexpr uint8_t kDont = 254;
constexpr uint8_t kBackspace = 8;
constexpr uint8_t kDelete = 127;
constexpr uint8_t kEscape = 27;
// Longest sub-negotiation kept whole; a longer one is dropped.
constexpr size_t kMaxSubnegotiation = 512;
constexpr uint64_t kRefusedLinger = 2;

// The length of the Telnet command at `at` (which holds IAC); 0 when the
// chunk ends inside it.
size_t CommandLength(const std::string& input, size_t at) {
    // A lone IAC at the end of the chunk doesn't show which command it opens, so it counts as
    // unfinished.
    if (at + 1 >= input.size()) return 0;
    const auto command = static_cast<uint8_t>(input[at + 1]);
    // An option command takes one option byte after it, which makes three bytes in all.
    if (command >= kWill && command <= kDont) return at + 2 < input.size() ? 3 : 0;
    if (command != kSubnegotiation) return 2;
    // The search starts behind the two opening bytes. For FF FA 18 00 FF F0 at 0 the end pair is
    // found at i = 4, which gives a length of 6.
    for (size_t i = at + 2; i + 1 < input.size(); ++i)
        if (static_cast<uint8_t>(input[i]) == kIac && static_cast<uint8_t>(input[i + 1]) == kSubnegotiationEnd)
            return i + 2 - at;
    return 0;
}

// Redraws the line from the cursor after a character was removed there.
void Redraw(const std::string& line, size_t cursor, bool masked, std::string& echo) {
    // After a backspace turned "abcd" into "acd" with the cursor at 1, rest is 2: the client's
    // line is erased from the cursor on, "cd" is written and the cursor goes back two places. A
    // move by 0 is left out because terminals take it as a move by 1.
    const size_t rest = line.size() - cursor;
    echo += "\33[K";
    echo += masked ? std::string(rest, '*') : line.substr(cursor);
    if (rest > 0) echo += "\33[" + std::to_string(rest) + "D";
}

} // namespace

// The socket listens as soon as the object exists. Everything that belongs to a single client is
// kept in the connection's record, not here.
CTelnetGateway::CTelnetGateway(uint32_t address, uint16_t port) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_StreamService = 1;
}

// The prompt timer already runs before the first prompt is sent. A client that isn't served still
// gets a record, but one that starts in kClose, so HandleConnection shuts it down without a
// prompt.
CConnection* CTelnetGateway::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Telnet Gateway";
    auto record = std::make_unique<State>();
    connection->timer.Start(kPromptTimeout);
    if (!TargetConnector::ServesClient(connection->peerAddress)) record->state = State::kClose;
    connection->state = std::move(record);
    return connection;
}

bool CTelnetGateway::EditLine(TelnetGatewayState& record, const char* data, size_t count, std::string& line,
                              bool masked, std::string& echo) {
    // A command that was split between two chunks is put together again here, so the loop sees it
    // from its IAC on.
    std::string input = record.partialCommand;
    input.append(data, count);
    record.partialCommand.clear();
    bool complete = false;
    for (size_t i = 0; i < input.size();) {
        const auto byte = static_cast<uint8_t>(input[i]);
        if (byte == kIac) {
            const size_t length = CommandLength(input, i);
            if (length == 0) {
                // Kept for the next chunk, unless it can never end in bounds.
                if (input.size() - i <= kMaxSubnegotiation) record.partialCommand = input.substr(i);
                break;
            }
            // A command is kept whole or not at all. Cutting it at the limit would make the server
            // take later bytes as the rest of it.
            if (record.telnetCommands.size() + length <= kMaxCommands)
                record.telnetCommands.append(input, i, length);
            i += length;
            continue;
        }
        ++i;
        // Telnet clients end a line with CR LF or CR NUL, and the second byte may come in a later
        // chunk. The flag lives in the record for that reason; without it the LF would complete
        // the next prompt with an empty line.
        if (record.afterCarriageReturn) {
            record.afterCarriageReturn = false;
            if (byte == '\n' || byte == 0) {
                echo += static_cast<char>(byte);
                continue;
            }
        }
        // What follows the line end in the same chunk is not typed.
        if (complete) continue;
        if (byte == '\r' || byte == '\n') {
            // The line ends here whole, wherever the cursor stands.
            echo += static_cast<char>(byte);
            complete = true;
            record.afterCarriageReturn = byte == '\r';
            continue;
        }
        // The cursor moves first, so the character to its left is the one removed. At the start of
        // the line nothing is changed or echoed.
        if (byte == kBackspace) {
            if (record.cursor == 0) continue;
            --record.cursor;
            line.erase(record.cursor, 1);
            echo += static_cast<char>(kBackspace);
            Redraw(line, record.cursor, masked, echo);
            continue;
        }
        // Delete removes the character under the cursor and leaves the cursor in place, so only
        // the rest is redrawn.
        if (byte == kDelete) {
            if (record.cursor >= line.size()) continue;
            line.erase(record.cursor, 1);
            Redraw(line, record.cursor, masked, echo);
            continue;
        }
        if (byte == kEscape && i + 1 < input.size()) {
            const std::string sequence = input.substr(i - 1, 3);
            i += 2;
            // The arrow keys stop at both ends of the line. This keeps the cursor between 0 and
            // line.size(), which the erase and overwrite steps depend on. A sequence other than
            // these two is swallowed without an echo.
            if (sequence == "\33[D" && record.cursor > 0) {
                --record.cursor;
                echo += sequence;
            } else if (sequence == "\33[C" && record.cursor < line.size()) {
                ++record.cursor;
                echo += sequence;
            }
            continue;
        }
        // Typing inside the line replaces characters and doesn't insert: an "X" typed into "abc"
        // with the cursor at 1 gives "aXc" and cursor 2.
        if (record.cursor < line.size()) {
            line[record.cursor] = static_cast<char>(byte);
        } else {
            // Beyond the limit there is no echo either, so the client's screen still shows exactly
            // what is stored.
            if (line.size() >= kMaxLine) continue;
            line += static_cast<char>(byte);
        }
        ++record.cursor;
        echo += masked ? '*' : static_cast<char>(byte);
    }
    return complete;
}

// "srv:2323" gives "srv" and 2323, while "srv" alone gives port 0, which HostPrompt turns into 23.
// `host` and `port` are written even when the result is false, so callers must look at the result
// first.
bool CTelnetGateway::ParseHostLine(const std::string& line, std::string& host, int32_t& port) {
    const size_t colon = line.find(':');
    host = line.substr(0, colon);
    port = 0;
    if (colon != std::string::npos) {
        const std::string text = line.substr(colon + 1);
        // At most five digits reach std::stoi, so it can't throw for an overflow; 99999 still
        // converts and is refused by the range test.
        if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
        port = std::stoi(text);
        if (port < 1 || port > 65535) return false;
    }
    return !host.empty() && host.find_first_of(" \t") == std::string::npos;
}

// The tail stays outside the translated text: a blank keeps the client's cursor behind a prompt, a
// line end closes a plain message.
void CTelnetGateway::SendMessage(CConnection* connection, int number, const char* text, const char* tail) {
    const std::string message = std::string(CLanguage::GetText(number, text)) + tail;
    connection->clientSocket.Send(message.data(), static_cast<int64_t>(message.size()));
}

// Each call does one step for the record's state; a result of 0 ends the connection, 1 keeps it
// for another call. The usual path is kStart, kHostPrompt, kConnecting, kReplayOptions and kRelay,
// with the user and password prompts put before the host prompt when the rights are missing.
int CTelnetGateway::HandleConnection(CConnection* connection) {
    auto* record = connection->State<State>();
    if (!record) return 0;
    // A connection in kClose is exempt, because its shutdown has to run to its end in the default
    // branch.
    if (record->state != State::kClose && connection->clientSocket.PeerLeft()) return 0;
    switch (record->state) {
    case State::kStart:
        if (CheckRights(connection, kRightsIndex)) {
            SendMessage(connection, 500, "Eingabe Servername[:Port] :", " ");
            record->state = State::kHostPrompt;
        } else {
            SendMessage(connection, 501, "Es muss sich am Telnet-Gateway angemeldet werden.", "\r\n");
            SendMessage(connection, 502, "Benutzername:", " ");
            record->state = State::kUserPrompt;
        }
        return 1;
    case State::kHostPrompt: return HostPrompt(connection, *record);
    case State::kConnecting: return Connecting(connection, *record);
    case State::kReplayOptions:
        // The options the client sent during the prompts go out before any relayed byte, so the
        // server gets them in the order they were sent.
        if (!record->telnetCommands.empty()) {
            connection->secondSocket->Send(record->telnetCommands.data(),
                                           static_cast<int64_t>(record->telnetCommands.size()));
            record->telnetCommands.clear();
            MarkDialUpActivity();
        }
        // The time until the next rights check counts from the start of the relay, not from the
        // prompts.
        record->rightsTimer.Restart();
        record->state = State::kRelay;
        return 1;
    case State::kRelay: return Relay(connection, *record);
    case State::kUserPrompt:
        if (ReadLine(connection, *record, record->userName, false)) {
            SendMessage(connection, 503, "Passwort:", " ");
            // The cursor still stands where the user name ended. The password starts empty, and
            // erasing at a position beyond its end would throw.
            record->cursor = 0;
            record->state = State::kPasswordPrompt;
        }
        return 1;
    case State::kPasswordPrompt: return PasswordPrompt(connection, *record);
    case State::kRefused:
        // Input isn't read in this state; the connection only waits for the timer, and the wake-up
        // makes sure that its end is noticed.
        if (connection->timer.Expired()) {
            record->state = State::kClose;
        } else {
            connection->activity.WakeAt(connection->timer.ExpiresAt());
        }
        return 1;
    default: return connection->clientSocket.GracefullShutDown() ? 0 : 1;
    }
}

bool CTelnetGateway::ReadLine(CConnection* connection, State& record, std::string& line, bool masked) {
    char buffer[4096];
    const int32_t got = connection->clientSocket.Read(buffer, sizeof buffer);
    // The end of the client's stream and an expired timer both close. The timer is tested before
    // the bytes are used, so input that comes too late no longer counts.
    if (got == 0 || connection->timer.Expired()) {
        record.state = State::kClose;
        return false;
    }
    // With nothing to edit, the wake-up at the deadline lets the timeout work even for a client
    // that stays silent.
    if (got < 0) {
        connection->activity.WakeAt(connection->timer.ExpiresAt());
        return false;
    }
    // Each received chunk starts the time again, so the limit is on idle time and not on the whole
    // prompt.
    connection->timer.Restart();
    std::string echo;
    const bool complete = EditLine(record, buffer, static_cast<size_t>(got), line, masked, echo);
    if (!echo.empty()) connection->clientSocket.Send(echo.data(), static_cast<int64_t>(echo.size()));
    return complete;
}

int CTelnetGateway::HostPrompt(CConnection* connection, State& record) {
    if (!ReadLine(connection, record, record.hostLine, false)) return 1;
    std::string host;
    // A line that doesn't parse is asked for again without a limit on tries; line and cursor must
    // be reset together.
    if (!ParseHostLine(record.hostLine, host, record.port)) {
        record.hostLine.clear();
        record.cursor = 0;
        SendMessage(connection, 500, "Eingabe Servername[:Port] :", " ");
        return 1;
    }
    record.hostLine = host;
    // The lookup and the connect get a full period of their own, whatever the prompt has used up.
    connection->timer.Start(kPromptTimeout);
    record.target.Start(*connection, host, static_cast<uint16_t>(record.port ? record.port : 23));
    record.state = State::kConnecting;
    return 1;
}

int CTelnetGateway::Connecting(CConnection* connection, State& record) {
    using Status = TargetConnector::Status;
    switch (record.target.Step(*this, *connection, connection->secondSocket)) {
    case Status::Pending:
        if (connection->timer.Expired()) record.state = State::kClose;
        return 1;
    case Status::Connected: record.state = State::kReplayOptions; return 1;
    // A target on this machine is refused with a message, while other failures close without one.
    case Status::OnThisMachine: return Refuse(connection, record);
    default: record.state = State::kClose; return 1;
    }
}

int CTelnetGateway::PasswordPrompt(CConnection* connection, State& record) {
    if (!ReadLine(connection, record, record.password, true)) return 1;
    // There is one try only: a failed check leads to Refuse and not back to the prompt. The
    // password is cleared from the record in either case.
    const bool granted = GatewayLogin::Check(*this, m_Rights, connection, "TELNET:" + record.userName,
                                             record.userName, record.password, kRightsIndex);
    record.password.clear();
    if (!granted) return Refuse(connection, record);
    SendMessage(connection, 500, "Eingabe Servername[:Port] :", " ");
    record.cursor = 0;
    record.state = State::kHostPrompt;
    return 1;
}

// An outbound socket that the connector may have opened is dropped first. The linger then gives
// the message time to reach the client before kClose begins.
int CTelnetGateway::Refuse(CConnection* connection, State& record) {
    connection->secondSocket.reset();
    SendMessage(connection, 504, "Keine Berichtigung diesen Service zu nutzen. Verbindung wird getrennt.", "\r\n");
    connection->timer.Start(kRefusedLinger);
    record.state = State::kRefused;
    return 1;
}

int CTelnetGateway::Relay(CConnection* connection, State& record) {
    // The rights are looked at before bytes are moved, so a call that finds them withdrawn relays
    // nothing more.
    if (!RightsRecheck::StillGranted(connection, record.rightsTimer,
                                     [&] { return CheckRights(connection, kRightsIndex); }, "Telnet-Gateway")) {
        record.state = State::kClose;
        return 1;
    }
    int closed = 0;
    RelayBothWays(connection->clientSocket, *connection->secondSocket, closed);
    if (closed) record.state = State::kClose;
    return 1;
}
