#include "foundation/CSettings.h"

namespace {

constexpr ConfigFilePolicy kSettingsFile{"Settings.ini", "IxtaSettings", false};

// Lives until the process ends, like the configuration's cache.
ConfigLineCache& SettingsCache() {
    static ConfigLineCache* cache = new ConfigLineCache(kSettingsFile);
    return *cache;
}

} // namespace

CSettings::CSettings(const char* fileName) {
    SettingsCache().SetFileName(fileName ? fileName : kSettingsFile.defaultFileName);
}

ConfigLineCache& CSettings::Cache() const { return SettingsCache(); }
