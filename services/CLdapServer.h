#pragma once
// Holds the LDAP port of an adapter without offering a directory: a client
// is read from once and disconnected, with no answer and no log line.
#include "server/CServerFunktion.h"

#include <cstdint>

class CLdapServer : public CServerFunktion {
public:
    CLdapServer(uint32_t address, uint16_t port);

    CConnection* CreateConnection() override;
    int HandleConnection(CConnection* connection) override;
};
