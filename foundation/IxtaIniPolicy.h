#pragma once
// How "Ixta.ini" is stored and locked: the daemon's store and the programs
// that work on the file from outside must agree on both.
#include "foundation/ConfigLineCache.h"

inline constexpr ConfigFilePolicy kIxtaIniPolicy{"Ixta.ini", "IxtaIni", true};
