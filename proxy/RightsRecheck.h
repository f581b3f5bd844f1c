#pragma once
// Rights taken back while a relay runs (the right removed, a time window, a
// quota) end it at the next check, once a minute; an idle relay is woken for
// its check. Every relay a right opens is checked this one way: one rights
// look-up a minute, never one per relayed piece.
#include <cstdint>
#include <functional>

class CConnection;
class CTimer;

class RightsRecheck {
public:
    // Seconds between two checks of a running relay.
    static constexpr uint64_t kInterval = 60;

    // False once the check is due and `granted` answers no: the relay's end
    // is logged with why, under the relay's name; else the timer restarts
    // when it was due.
    static bool StillGranted(CConnection* connection, CTimer& timer, const std::function<bool()>& granted,
                             const char* relay);
};
