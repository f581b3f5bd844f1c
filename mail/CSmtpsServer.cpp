/*
 * Builds the plain SMTP server and switches its socket to SSL.
 */
#include "mail/CSmtpsServer.h"

CSmtpsServer::CSmtpsServer(uint32_t address, uint16_t port) : CSmtpServer(address, port) { m_Socket.SetSSL(true); }
