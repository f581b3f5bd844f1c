/*
 * Reuses the plain news server's dialogue and only switches its socket to SSL.
 */
#include "news/CNntpsServer.h"

CNntpsServer::CNntpsServer(uint32_t address, uint16_t port) : CNntpServer(address, port) { m_Socket.SetSSL(true); }
