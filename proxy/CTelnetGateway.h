#pragma once
// The Telnet gateway: one service per adapter with TelnetGateway=1, on
// [PORTNUMBERS] TelnetGatePort. It asks the client for "host[:port]" (and,
// without Telnet rights, a user name and password first), edits and echoes
// the typed line itself, then connects and relays, passing on the Telnet
// options the client sent meanwhile. Nothing is logged.
#include "server/CServerFunktion.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct TelnetGatewayState;

class CTelnetGateway : public CServerFunktion {
public:
    static constexpr int kRightsIndex = 5;
    static constexpr uint64_t kPromptTimeout = 60;
    // Longest line typed at a prompt; further characters are ignored.
    static constexpr size_t kMaxLine = 256;
    // Most Telnet command bytes kept for the server.
    static constexpr size_t kMaxCommands = 4096;

    CTelnetGateway(uint32_t address, uint16_t port);

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;

    // Edits `line` by one received chunk: Telnet commands are kept in the
    // record, editing keys move the cursor, other bytes are typed over or
    // appended. `echo` receives what the client must see. True once the line
    // is complete; it is then cut at its end.
    static bool EditLine(TelnetGatewayState& record, const char* data, size_t count, std::string& line, bool masked,
                         std::string& echo);
    // "host[:port]": false when the host is empty or the port is not 1-65535.
    static bool ParseHostLine(const std::string& line, std::string& host, int32_t& port);

private:
    using State = TelnetGatewayState;

    // Reads and edits at a prompt: true when the line is complete.
    bool ReadLine(CConnection* connection, State& record, std::string& line, bool masked);
    int HostPrompt(CConnection* connection, State& record);
    int Connecting(CConnection* connection, State& record);
    int PasswordPrompt(CConnection* connection, State& record);
    int Relay(CConnection* connection, State& record);
    // Message 504, then the close two seconds later.
    int Refuse(CConnection* connection, State& record);
    void SendMessage(CConnection* connection, int number, const char* text, const char* tail);
};
