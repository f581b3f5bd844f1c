#pragma once
// A password login to a gateway or the SOCKS server: through the login guard,
// and granted only when the user's own rights then include the service.
#include <string>

class CConnection;
class CServerFunktion;
class CUserRights;

class GatewayLogin {
public:
    // `guardKey` tells the services apart in the guard ("SOCKS:" + user, ...).
    static bool Check(CServerFunktion& service, CUserRights& rights, CConnection* connection,
                      const std::string& guardKey, const std::string& user, const std::string& password,
                      int rightsIndex);
};
