#pragma once
// The web server on the HTTPS port: every accepted connection speaks TLS in
// the server role, with the certificate chosen by the address it reached.
#include "http/CHttpServer.h"

class CHttpSServer : public CHttpServer {
public:
    CHttpSServer(uint32_t address, uint16_t port);
    ~CHttpSServer() override = default;
};
