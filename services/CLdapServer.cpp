#include "services/CLdapServer.h"

#include "server/CConnection.h"

#include <cstdint>
#include <memory>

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
    // On the heap: a buffer in the thread's own storage is zeroed for every
    // thread the process starts.
    constexpr uint32_t kSize = 65536;
    static thread_local std::unique_ptr<char[]> buffer(new char[kSize]);
    // Whatever has arrived is dropped; ending the connection closes it.
    connection->clientSocket.Read(buffer.get(), kSize - 1);
    return 0;
}
