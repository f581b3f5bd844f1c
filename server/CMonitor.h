#pragma once
// The monitor on TCP port 4295: a monitoring client sends a line of the
// administration user file as its password, then gets one status record for
// every chunk it sends: live connections, the dial-up link and the log lines
// written since its last record.
#include "server/CServerFunktion.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

class CStdSocket;
class MonitorSession;

class CMonitor : public CServerFunktion {
public:
    // Most bytes taken from the client in one step.
    static constexpr uint32_t kMaxChunk = 65535;
    // Status record sizes: without and with log lines.
    static constexpr size_t kStatusSize = 36;
    static constexpr size_t kStatusWithLinesSize = 548;
    // The access file whose AuthUserFile names the administration user file,
    // relative to the working folder.
    static constexpr const char* kAccessFile = "admin/admin/.htaccess";

    // Listens on address (network order) and port; the socket is marked for
    // TLS, so clients speak TLS whenever TLS is available. Throws CSocketError.
    CMonitor(uint32_t address, uint16_t port);

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

    // The password check of a client's first chunk, the login guard aside.
    // Busy: the access or user file could not be opened for want of a descriptor.
    enum class Admission { Admitted, Refused, Busy };
    static Admission Admit(const std::string& peerAddress, std::string_view chunk);
    static bool IsAdmitted(const std::string& peerAddress, std::string_view chunk);

private:
    // The first chunk's check, counted in the login guard under the
    // administration's own entry: the monitor takes the same password.
    bool GuardedLogin(CConnection* connection, std::string_view chunk);
    // Sends one status record; false when the client has closed.
    bool SendStatus(CStdSocket& socket, MonitorSession& session);
};
