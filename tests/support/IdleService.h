#pragma once
// A service that does nothing, for tests of what every service inherits.
#include "server/CServerFunktion.h"

class IdleService : public CServerFunktion {
public:
    explicit IdleService(bool stream = true) { m_StreamService = stream ? 1 : 0; }
    int HandleConnection(CConnection*) override { return 0; }
    using CServerFunktion::m_Rights;
};
