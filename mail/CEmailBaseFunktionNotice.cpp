// Notices of the server to local mailboxes.
#include "mail/CEmailBaseFunktion.h"

bool CEmailBaseFunktion::DeliverNoticeMail(const std::string&, const std::string&, const std::string&,
                                           const std::string&) {
    return false;
}
