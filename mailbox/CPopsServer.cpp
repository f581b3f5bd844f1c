/*
 * Serves POP3 over TLS by switching SSL on in the constructor.
 */
#include "mailbox/CPopsServer.h"

CPopsServer::CPopsServer(uint32_t address, uint16_t port) : CPopServer(address, port) { m_Socket.SetSSL(true); }
