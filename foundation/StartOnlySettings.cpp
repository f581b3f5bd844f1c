#include "foundation/StartOnlySettings.h"

#include "foundation/ConfigStore.h"
#include "foundation/ServiceKinds.h"
#include "foundation/StringHelpers.h"
#include "platform/HostNames.h"

#include <algorithm>
#include <iterator>

namespace {

struct StartOnlyKey {
    const char* section;
    const char* key; // "*": every key of the section
};

// One line per reader that takes its setting when the daemon starts.
constexpr StartOnlyKey kStartOnly[] = {
    {"SERVERADAPTER", "*"},              // the workers and the adapters
    {"PORTNUMBERS", "*"},                // the services' ports
    {"ALLGEMEIN", "HttpsConfig"},        // TLS of the configuration port
    {"TCPGATEWAY", "*"},                 // the gateways' listening ports
    {"UDPGATEWAY", "*"},
    {"DEBUGBRIDGE", "*"},                // the relay's port and target
    {"ISAPIFILTERHTTP", "*"},            // filters are loaded with the web server
    {"ISAPIFILTERPROXY", "*"},           // and with the proxy
    {"PROXYSERVER", "UseCache"},         // the cache is opened with the first proxy
    {"PROXYSERVER", "CacheDir"},
    {"PROXYSERVER", "MaxCacheSize"},
    {"PROXYSERVER", "MaxFileSizeInCache"},
    {"PROXYSERVER", "MinFileSizeInCache"},
    {"RASPARAMETER", "RasFlatNoTimeout"}, // given to the line when the scheduler starts
};

bool IsAdapterSection(std::string_view section) {
    return platform::ParseDottedIPv4(std::string(section)).has_value();
}

bool IsServiceSwitch(std::string_view key) {
    const auto kinds = ServiceKinds::AllKinds();
    if (std::any_of(kinds.begin(), kinds.end(),
                    [&](const ServiceKind* kind) { return StrEqualsNoCase(kind->switchKey, key); }))
        return true;
    for (const ServiceKind* kind : {&ServiceKinds::kPnaProxy, &ServiceKinds::DebugBridge(), &ServiceKinds::ExtraGateways()})
        if (StrEqualsNoCase(kind->switchKey, key)) return true;
    return false;
}

} // namespace

bool StartOnlySettings::Contains(std::string_view section, std::string_view key) {
    if (IsAdapterSection(section)) return IsServiceSwitch(key);
    return std::any_of(std::begin(kStartOnly), std::end(kStartOnly), [&](const StartOnlyKey& row) {
        return StrEqualsNoCase(row.section, section) && (std::string_view(row.key) == "*" || StrEqualsNoCase(row.key, key));
    });
}

std::vector<std::string> StartOnlySettings::Snapshot(ConfigStore& config) {
    std::vector<std::string> lines;
    std::string names;
    config.GetValue(nullptr, nullptr, names);
    std::vector<std::string> sections;
    ConfigStore::SplitConfigList(names, sections);
    for (const std::string& section : sections)
        for (const auto& [key, value] : config.GetEntries(section.c_str()))
            if (Contains(section, key)) lines.push_back("[" + section + "] " + key + "=" + value);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> StartOnlySettings::Changed(const std::vector<std::string>& before,
                                                    const std::vector<std::string>& after) {
    std::vector<std::string> differing;
    std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                  std::back_inserter(differing));
    std::vector<std::string> names;
    for (const std::string& line : differing) {
        std::string name = line.substr(0, line.find('='));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}
