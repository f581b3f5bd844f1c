/*
 * Runs a password login through the guard's block, the password and the rights check, stopping at
 * the first refusal.
 */
#include "proxy/GatewayLogin.h"

#include "server/CServerFunktion.h"
#include "server/CUserRights.h"

bool GatewayLogin::Check(CServerFunktion& service, CUserRights& rights, CConnection* connection,
                         const std::string& guardKey, const std::string& user, const std::string& password,
                         int rightsIndex) {
    if (service.IsLoginBlocked(connection, guardKey)) return false;
    if (!rights.Login(connection, user, password)) {
        service.AddLoginFailure(connection, guardKey);
        return false;
    }
    // The password was right, so earlier failures are forgotten even if the rights check then
    // refuses.
    service.ClearLoginFailures(connection, guardKey);
    return service.CheckRights(connection, rightsIndex);
}
