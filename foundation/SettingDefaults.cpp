#include "foundation/SettingDefaults.h"

#include "foundation/CConfig.h"
#include "foundation/StringHelpers.h"

namespace {

struct Default {
    const char* section;
    const char* key;
    const char* value;
};

// Read empty, these would mean no minimum, no automatic log-off, and the
// news store in the program folder itself.
const Default kDefaults[] = {
    {"ALLGEMEIN", "MinPassLenght", "4"},
    {"USERRIGHTS", "AutoLogoffTime", "300"},
    {"NEWSSERVER", "NewsBaseDir", "News"},
};

} // namespace

std::string SettingDefault(const std::string& section, const std::string& key) {
    for (const Default& entry : kDefaults)
        if (StrEqualsNoCase(section, entry.section) && StrEqualsNoCase(key, entry.key)) return entry.value;
    return {};
}

std::string SettingOrDefault(CConfig& config, const std::string& section, const std::string& key) {
    std::string value;
    config.GetValue(section.c_str(), key.c_str(), value);
    return StrTrimmed(value).empty() ? SettingDefault(section, key) : value;
}
