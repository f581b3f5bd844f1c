/*
 * Describes a connection's record as text, with the client-chosen host and method cut short and
 * passed through StrPrintable, and creates new records.
 */
#include "proxy/ProxyConnectionState.h"

#include "foundation/StringHelpers.h"

std::string ProxyConnectionState::StateDump() const {
    return " State: " + std::to_string(state) + " SubStep: " + std::to_string(subStep) +
           " Host: " + StrPrintable(host.substr(0, 128)) + " Method: " + StrPrintable(std::string(header.GetMethod()).substr(0, 20));
}

std::unique_ptr<ProxyConnectionState> CreateProxyConnectionState() { return std::make_unique<ProxyConnectionState>(); }
