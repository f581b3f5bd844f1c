#pragma once
// The RTSP proxy: a player sends its first request with an absolute rtsp://
// URL; the proxy connects to the server the URL names, forwards the request
// and then copies the control connection both ways, writing every piece to
// "RTSP.log" in the working folder. One service per adapter with
// RealProxy=1, on [PORTNUMBERS] RtspProxy.
#include "server/CServerFunktion.h"

#include <cstdint>

struct RtspSession;

class CRtspProxy : public CServerFunktion {
public:
    // Seconds without a byte (or a connect) before a session closes.
    static constexpr uint64_t kIdleTimeout = 60;
    // Longest request head.
    static constexpr uint64_t kMaxHeadBytes = 65536;
    // Service index of the streaming proxies in the rights.
    static constexpr int kRightsIndex = 6;
    // The traffic log, in the working folder above "Logfiles".
    static constexpr const char* kLogName = "..\\RTSP.log";

    CRtspProxy(uint32_t address, uint16_t port);
    ~CRtspProxy() override;

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;

private:
    // One step of a session; false once its closing step has finished.
    bool StepSession(CConnection* connection, RtspSession& session);
    void ReadRequest(CConnection* connection, RtspSession& session);
    void StartConnect(CConnection* connection, RtspSession& session);
    void WaitConnect(CConnection* connection, RtspSession& session);
    // Answers the request with the status line's status and closes.
    void Refuse(CConnection* connection, RtspSession& session, const char* status);
    void ForwardRequest(CConnection* connection, RtspSession& session);
    void Relay(CConnection* connection, RtspSession& session);
};
