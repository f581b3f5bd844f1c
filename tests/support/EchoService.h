#pragma once
// A stream service on a free loopback port that echoes what it reads, one
// step at a time; each step may cost some CPU, as a real protocol step does.
#include "server/CConnection.h"
#include "server/CServerFunktion.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <string>

class EchoService : public CServerFunktion {
public:
    explicit EchoService(std::chrono::microseconds stepCost = {}) : cost(stepCost) {
        m_StreamService = 1;
        m_Socket.Create(htonl(INADDR_LOOPBACK), 0, CStdSocket::kStream);
        m_Socket.Listen();
        std::string address;
        m_Socket.GetLocalAddress(address, port);
    }
    CConnection* CreateConnection() override {
        CConnection* connection = CServerFunktion::CreateConnection();
        connection->name = "Echo";
        return connection;
    }
    int HandleConnection(CConnection* connection) override {
        ++steps;
        auto until = std::chrono::steady_clock::now() + cost;
        while (std::chrono::steady_clock::now() < until) {
        }
        char buffer[4096];
        int32_t got = connection->clientSocket.Read(buffer, sizeof buffer);
        if (got == 0) return 0;
        if (got > 0) connection->clientSocket.Send(buffer, got);
        return 1;
    }
    void CleanUpConnectionParam(CConnection*) override { ++cleanedUp; }

    uint16_t port = 0;
    std::chrono::microseconds cost;
    std::atomic<int> steps{0};
    std::atomic<int> cleanedUp{0};
};
