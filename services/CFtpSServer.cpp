/*
 * Sets TLS on the FTP service's socket, which the base constructor already has listening.
 */
#include "services/CFtpSServer.h"

CFtpSServer::CFtpSServer(uint32_t address, uint16_t port) : CFtpServer(address, port) { m_Socket.SetSSL(true); }
