#pragma once
// The POP3 server on the implicit-TLS port: every session begins with a TLS
// handshake before the greeting.
#include "mailbox/CPopServer.h"

class CPopsServer : public CPopServer {
public:
    CPopsServer(uint32_t address, uint16_t port);
    ~CPopsServer() override = default;
};
