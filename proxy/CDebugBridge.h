#pragma once
// The diagnostic relay: each client of the listening port is connected to
// one fixed target ([DEBUGBRIDGE] NachHost:NachPort) and everything is
// copied both ways, every piece also written as hex and text into the
// connection's own dump file "Deb_NNNN.txt" in the working folder
// (DebugDumpFile), within the bounds of all dumps (DebugDumpSpace).
#include "server/CServerFunktion.h"

#include <cstdint>
#include <string>

class CDebugBridge : public CServerFunktion {
public:
    // A relay without a byte either way for this long ends.
    static constexpr uint64_t kIdleTimeout = 900;
    // Seconds a connect to the target may take.
    static constexpr uint64_t kConnectTimeout = 60;

    CDebugBridge(uint32_t address, uint16_t port, std::string targetHost, int32_t targetPort);
    ~CDebugBridge() override;

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

private:
    int Relay(CConnection* connection);

    std::string m_TargetHost;
    int32_t m_TargetPort = 0;
};
