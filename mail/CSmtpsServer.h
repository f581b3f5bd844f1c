#pragma once
// The SMTP server on the implicit-TLS port: every connection begins with a
// TLS handshake before the greeting.
#include "mail/CSmtpServer.h"

class CSmtpsServer : public CSmtpServer {
public:
    CSmtpsServer(uint32_t address, uint16_t port);
    ~CSmtpsServer() override = default;
};
