// PASV: a listening socket for the data connection, and the address to
// announce, which behind a router may come from a name or a program.
#include "services/CFtpServer.h"

#include "foundation/CConfig.h"
#include "foundation/StringHelpers.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemNames.h"
#include "platform/HostNames.h"
#include "server/CConnection.h"

#include <cstdio>

namespace {

// Output of the address program kept at most; an address is far shorter.
constexpr size_t kMaxProgramOutput = 4096;

std::string ConfigText(const char* key) {
    std::string value;
    CConfig().GetValue("FTPSERVER", key, value);
    return value;
}

} // namespace

std::unique_ptr<CStdSocket> CFtpServer::OpenListener(const std::string& address, uint16_t port, bool tls) {
    auto listener = std::make_unique<CStdSocket>();
    listener->Create(address, port, CStdSocket::kStream);
    // The accepted data connection takes the server side of the handshake.
    if (tls) listener->SetSSL(false);
    listener->Listen();
    return listener;
}

std::string CFtpServer::PassiveReply(const std::string& address, uint16_t port) {
    const uint32_t network = platform::ParseIPv4(address).value_or(0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&network);
    char text[96];
    std::snprintf(text, sizeof text, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)\r\n", bytes[0], bytes[1], bytes[2],
                  bytes[3], port / 256u, port % 256u);
    return text;
}

void CFtpServer::PassiveCommand(CConnection* connection, FtpSessionState& record, std::string& reply) {
    record.passiveSocket.reset();
    record.passive = false;
    const bool tls = connection->clientSocket.sslOn;
    try {
        for (uint16_t port : ParsePassivePorts(ConfigText("PassivePorts"))) {
            try {
                record.passiveSocket = OpenListener(connection->localAddress, port, tls);
                break;
            } catch (const CSocketError&) {
                // In use: the next port of the list.
            }
        }
        if (!record.passiveSocket) record.passiveSocket = OpenListener(connection->localAddress, 0, tls);
        record.passiveSocket->GetLocalAddress(record.passiveLocalAddress, record.passivePortNumber);
    } catch (const CSocketError& error) {
        LogNetworkError(error);
        record.passiveSocket.reset();
        reply = "500 Syntax error, command unrecognized.\r\n";
        return;
    }
    if (CConfig().GetLong("FTPSERVER", "BehindRouter") > 0 &&
        StartPassiveAddress(connection, record, CConfig().GetLong("FTPSERVER", "UsePassiveIp"))) {
        // The reply waits for the address; the connection waits in a state of its own.
        connection->timer.Start(kPassiveAddressSeconds);
        record.state = FtpSessionState::kPassiveAddress;
        return;
    }
    record.passive = true;
    reply = PassiveReply(record.passiveLocalAddress, record.passivePortNumber);
}

bool CFtpServer::StartPassiveAddress(CConnection* connection, FtpSessionState& record, int32_t source) {
    if (source == 1) {
        const std::string address = ConfigText("PassiveIp");
        if (!address.empty() && platform::ParseIPv4(address)) {
            record.passiveLocalAddress = address;
            return false;
        }
        source = 2;
    }
    if (source == 2) {
        const std::string name = ConfigText("PassiveDomain");
        if (!name.empty()) {
            record.addressLookup = CHostResolver::Start(name, connection->peerAddress);
            return true;
        }
        source = 3;
    }
    if (source != 3) return false;
    const std::string program = platform::SettingPath(ConfigText("PassiveExecute"));
    if (program.empty()) return false;
    const size_t slash = program.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : program.substr(0, slash);
    record.addressProgram = std::make_unique<CRunPrg>(folder.c_str(), std::vector<std::string>{program});
    record.programOutput.clear();
    // Started on the spawner thread: a program that fails to start later
    // ends like one that gives no address.
    if (!record.addressProgram->StartInBackground()) {
        record.addressProgram.reset();
        return false;
    }
    return true;
}

void CFtpServer::CollectProgramOutput(FtpSessionState& record) {
    char buffer[2048];
    while (uint32_t count = record.addressProgram->ReadOutput(buffer, sizeof buffer))
        if (record.programOutput.size() < kMaxProgramOutput) record.programOutput.append(buffer, count);
}

int CFtpServer::AwaitPassiveAddress(CConnection* connection, FtpSessionState& record) {
    if (record.addressLookup) {
        if (!record.addressLookup->Done() && !connection->timer.Expired()) return 1;
        const bool found = record.addressLookup->Found();
        if (found) record.passiveLocalAddress = platform::FormatIPv4(record.addressLookup->Address());
        record.addressLookup.reset();
        // A name that gives no address leaves the program to try.
        if (!found && StartPassiveAddress(connection, record, 3)) {
            connection->timer.Start(kPassiveAddressSeconds);
            return 1;
        }
    } else if (record.addressProgram) {
        CollectProgramOutput(record);
        const bool running = record.addressProgram->IsRunning();
        if (running && !connection->timer.Expired()) return 1;
        if (!running) {
            CollectProgramOutput(record);
            std::string address = record.programOutput;
            StrTrim(address);
            if (record.addressProgram->GetExitCode() == 0 && platform::ParseIPv4(address))
                record.passiveLocalAddress = address;
        }
        // Deleting the runner ends a program that still runs.
        record.addressProgram.reset();
    }
    connection->timer.Start(kIdleSeconds);
    record.passive = true;
    record.state = FtpSessionState::kCommand;
    SendReply(connection, record, PassiveReply(record.passiveLocalAddress, record.passivePortNumber));
    return 1;
}
