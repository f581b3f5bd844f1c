#pragma once
// The FTP server on the implicit-TLS port: every control connection begins
// with a TLS handshake, and its data connections use TLS as well.
#include "services/CFtpServer.h"

class CFtpSServer : public CFtpServer {
public:
    CFtpSServer(uint32_t address, uint16_t port);
    ~CFtpSServer() override = default;
};
