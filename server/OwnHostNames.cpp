/*
 * Gathers the names under which this server is known, reading the configuration anew on each call.
 * Configured merges the virtual hosts with the redirected names that lead to this machine;
 * ConfiguredList joins that result, and Contains searches it before asking the certificate.
 */
#include "server/OwnHostNames.h"

#include "foundation/ConfigStore.h"
#include "foundation/SslBinding.h"
#include "foundation/StringHelpers.h"
#include "foundation/WebHostEntry.h"
#include "platform/HostNames.h"
#include "server/OwnNetworks.h"

#include <algorithm>

namespace {

// As the DNS server answers it: a value that is no address names this server.
bool NamesThisMachine(const std::string& value) {
    // Only text that parses as a dotted address is checked against the machine; other text counts
    // at once.
    const std::string address(StrTrimmed(value));
    return !platform::ParseDottedIPv4(address) || IsOnThisMachine(address);
}

// Letter case is ignored, so of "Mail" and "mail" the first one met stays, in its own spelling.
void AddOnce(std::vector<std::string>& names, const std::string& name) {
    if (name.empty()) return;
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return StrEqualsNoCase(n, name); }))
        names.push_back(name);
}

} // namespace

std::vector<std::string> OwnHostNames::Configured(ConfigStore& config) {
    std::vector<std::string> names;
    for (const auto& entry : config.GetEntries(WebHostEntry::kSection)) AddOnce(names, entry.first);
    for (const auto& [name, value] : config.GetEntries("DNSUMLEITUNG"))
        if (NamesThisMachine(value)) AddOnce(names, name);
    return names;
}

std::string OwnHostNames::ConfiguredList(ConfigStore& config) {
    std::string names;
    // The comma goes before each name but the first: "a" and "b" give "a,b".
    for (const std::string& name : Configured(config)) names += (names.empty() ? "" : ",") + name;
    return names;
}

bool OwnHostNames::Contains(ConfigStore& config, const std::string& host) {
    const std::vector<std::string> names = Configured(config);
    if (std::any_of(names.begin(), names.end(), [&](const std::string& name) { return StrEqualsNoCase(name, host); }))
        return true;
    return OwnCertificateNames(host);
}
