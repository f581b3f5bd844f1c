/*
 * Turns the inherited IMAP service into one with TLS on.
 */
#include "mailbox/CImapsServer.h"

CImapsServer::CImapsServer(uint32_t address, uint16_t port) : CImapServer(address, port) { m_Socket.SetSSL(true); }
