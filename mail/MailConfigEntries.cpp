#include "mail/MailConfigEntries.h"

#include "foundation/CConfig.h"
#include "foundation/StringHelpers.h"

#include <cstdlib>
#include <utility>

std::vector<MailConfigEntry> MailConfigEntries(const char* section) {
    CConfig config;
    std::string keys;
    std::vector<MailConfigEntry> entries;
    if (!config.GetValue(section, nullptr, keys)) return entries;
    std::vector<std::string> names;
    StrSplit(keys, names, ",");
    for (std::string& name : names) {
        std::string value;
        if (name.empty() || !config.GetValue(section, name.c_str(), value)) continue;
        MailConfigEntry entry{std::move(name), {}};
        CConfig::SplitConfigList(value, entry.items);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::string> MailConfigItems(const char* section, const std::string& key) {
    std::string value;
    std::vector<std::string> items;
    if (!key.empty() && CConfig().GetValue(section, key.c_str(), value)) CConfig::SplitConfigList(value, items);
    return items;
}

int32_t MailConfigNumber(const std::string& item) { return static_cast<int32_t>(std::atol(item.c_str())); }
