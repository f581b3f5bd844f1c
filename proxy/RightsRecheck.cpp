#include "proxy/RightsRecheck.h"

#include "foundation/CTimer.h"
#include "server/CConnection.h"

bool RightsRecheck::StillGranted(CConnection* connection, CTimer& timer, const std::function<bool()>& granted) {
    if (timer.Expired()) {
        if (!granted()) return false;
        timer.Restart();
    }
    connection->activity.WakeAt(timer.ExpiresAt());
    return true;
}
