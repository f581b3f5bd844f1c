/*
 * Builds the plain web server, then switches its socket to TLS.
 */
#include "http/CHttpSServer.h"

CHttpSServer::CHttpSServer(uint32_t address, uint16_t port) : CHttpServer(address, port) { ServeOverTls(port); }
