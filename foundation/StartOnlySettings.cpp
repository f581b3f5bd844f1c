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
    {"MAILPARAMETER", "OnlyMailGateway"}, // the POP3 service's mode, set when it is made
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

// One value or list item as the start reads it: without blanks around it,
// a number without leading zeros, and empty for 0.
std::string ItemAsRead(std::string_view stored) {
    std::string value(StrTrimmed(stored));
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return value;
    value.erase(0, std::min(value.find_first_not_of('0'), value.size()));
    return value;
}

// The value as the start reads it; empty for one that reads as missing. In
// a list (a gateway's "port,host,port,flag"), items left off at its end read
// as empty or 0, so those are dropped.
std::string ValueAsRead(const std::string& stored) {
    std::vector<std::string> items;
    for (size_t from = 0;;) {
        const size_t comma = stored.find(',', from);
        items.push_back(ItemAsRead(std::string_view(stored).substr(from, comma == std::string::npos ? comma : comma - from)));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    while (!items.empty() && items.back().empty()) items.pop_back();
    std::string value;
    for (size_t i = 0; i < items.size(); ++i) value += (i ? "," : "") + items[i];
    return value;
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
            if (Contains(section, key))
                if (const std::string read = ValueAsRead(value); !read.empty())
                    lines.push_back("[" + section + "] " + key + "=" + read);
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

std::string StartOnlySettings::ToText(const std::vector<std::string>& snapshot) {
    std::string text;
    for (const std::string& line : snapshot) text += line + "\n";
    return text;
}

std::vector<std::string> StartOnlySettings::FromText(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        if (end > 0) lines.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}
