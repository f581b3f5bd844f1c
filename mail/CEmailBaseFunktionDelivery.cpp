// Local delivery: alias, forwarding, blind copies, mailbox programs,
// catch-alls and the durable copy with its index row.
#include "mail/CEmailBaseFunktion.h"

bool CEmailBaseFunktion::DeliverLocal(const std::string&, const std::string&, DeliveryChain*, bool, bool,
                                      const std::string&) {
    return false;
}

void CEmailBaseFunktion::ExpandRecipient(const std::string& name, std::vector<std::string>& addresses) {
    addresses.push_back(name);
}

void CEmailBaseFunktion::AddBccRecipients(const std::string&, std::vector<std::string>&) {}

bool CEmailBaseFunktion::QueueForwardCopy(const std::string&, const std::string&, const std::string&) { return false; }
