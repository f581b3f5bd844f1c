#pragma once
// The news server on its TLS port: every connection starts with the handshake.
#include "news/CNntpServer.h"

class CNntpsServer : public CNntpServer {
public:
    CNntpsServer(uint32_t address, uint16_t port);
    ~CNntpsServer() override = default;
};
