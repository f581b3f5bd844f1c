#include "services/CLdapServer.h"

#include "server/CConnection.h"

CLdapServer::CLdapServer(uint32_t address, uint16_t port) {
    m_Socket.Create(address, port, CStdSocket::kStream);
    m_Socket.Listen();
    m_StreamService = 1;
}

CConnection* CLdapServer::CreateConnection() {
    CConnection* connection = CServerFunktion::CreateConnection();
    connection->name = "Ldap Server";
    return connection;
}

int CLdapServer::HandleConnection(CConnection* connection) {
    static thread_local char buffer[65536];
    // Whatever has arrived is dropped; ending the connection closes it.
    connection->clientSocket.Read(buffer, sizeof buffer - 1);
    return 0;
}
