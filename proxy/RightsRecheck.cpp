#include "proxy/RightsRecheck.h"

#include "foundation/CTimer.h"
#include "server/CConnection.h"
#include "server/CServer.h"

#include <string>

bool RightsRecheck::StillGranted(CConnection* connection, CTimer& timer, const std::function<bool()>& granted,
                                 const char* relay) {
    if (timer.Expired()) {
        if (!granted()) {
            // A client can cause it as often as it opens relays: one line per
            // relay kind while it repeats.
            CServer::LogRepeatedFailureOfKind(
                "RightsRecheck", relay,
                std::string(relay) + ": Verbindung von " + connection->peerAddress +
                    " beendet, das Recht f\xFCr diesen Dienst wurde entzogen oder ist abgelaufen.");
            return false;
        }
        timer.Restart();
    }
    connection->activity.WakeAt(timer.ExpiresAt());
    return true;
}
