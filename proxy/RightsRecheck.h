#pragma once
// Rights taken back while a relay runs (a time window, a quota) end it at the
// next check, once a minute; an idle relay is woken for its check.
#include <functional>

class CConnection;
class CTimer;

class RightsRecheck {
public:
    // False once the check is due and `granted` answers no; else the timer
    // restarts when it was due.
    static bool StillGranted(CConnection* connection, CTimer& timer, const std::function<bool()>& granted);
};
