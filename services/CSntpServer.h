#pragma once
// The SNTP server: answers client requests on its UDP port as a stratum 2
// server with the reference "LOCL" and the time of the last clock setting as
// its reference time. Each datagram is one connection of a single step.
#include "server/CServerFunktion.h"

#include <atomic>
#include <cstdint>

class CSntpServer : public CServerFunktion {
public:
    CSntpServer(uint32_t address, uint16_t port);

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;

private:
    void OpenSocket();

    uint32_t m_Address;
    uint16_t m_Port;
};

// Seconds since 1970 of the last successful clock query; 0 when unknown.
// Loaded from the registry value "TimeSet" by the server, set by the query.
extern std::atomic<uint32_t> g_LastTimeSet;
