// The request state machine of the web server: one step per call.
#include "http/CHttpServer.h"

#include "server/CConnection.h"

int CHttpServer::HandleConnection(CConnection* connection) {
    return connection->State<HttpRequestState>() ? 0 : 0;
}
