#pragma once
// The fixed forwards of an adapter with ExtraGateways=1: a TCP gateway per
// value of [TCPGATEWAY], a UDP gateway per value of [UDPGATEWAY].
#include "foundation/ServiceKinds.h"

#include <string>

class ServiceTable;
struct ServiceSite;

class ExtraGateways {
public:
    // Creates them; a bad entry, or one whose port can't be opened, is logged
    // to "Server.log" and the others go on.
    static void Create(const ServiceSite& site, ServiceTable& table);

private:
    template <class Gateway>
    static void CreateSection(const ServiceSite& site, ServiceTable& table, const char* section,
                              Transport transport);
};
