#pragma once
// The IMAP server on the implicit-TLS port: every connection begins with a
// TLS handshake, and the greeting is the first data inside it.
#include "mailbox/CImapServer.h"

class CImapsServer : public CImapServer {
public:
    CImapsServer(uint32_t address, uint16_t port);
    ~CImapsServer() override = default;
};
