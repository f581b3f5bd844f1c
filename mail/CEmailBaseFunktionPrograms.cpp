// Mail user programs: the mailbox program, the distribution program and the auto-responder.
#include "mail/CEmailBaseFunktion.h"

bool CEmailBaseFunktion::RunMailProgram(const std::string&, const std::string&, const std::string&, bool, int32_t) {
    return false;
}
