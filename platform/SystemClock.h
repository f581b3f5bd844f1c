#pragma once
// Setting the machine's clock. The daemon needs CAP_SYS_TIME for it (its
// systemd unit grants it). The environment variable IXTA_SYSTEM_CLOCK
// chooses where a setting goes:
//   unset or empty  the system clock (clock_settime)
//   "record:FILE"   appends each requested time to FILE as a line of
//                   seconds since 1970, leaving the clock alone (tests)
#include <cstdint>

namespace platform {

// Sets the wall clock to `unixSeconds` (whole seconds, UTC). 0 on success,
// otherwise a Windows error number (5: no right to set the clock).
uint32_t SetSystemClock(int64_t unixSeconds);

} // namespace platform
