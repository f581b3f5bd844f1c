#include "foundation/CConfig.h"

#include "foundation/IxtaIniPolicy.h"

namespace {

constexpr const ConfigFilePolicy& kConfigFile = kIxtaIniPolicy;

// Lives until the process ends: handles may still be used by other
// static objects while they are destroyed.
ConfigLineCache& ConfigCache() {
    static ConfigLineCache* cache = new ConfigLineCache(kConfigFile);
    return *cache;
}

} // namespace

CConfig::CConfig(const char* fileName) { ConfigCache().SetFileName(fileName ? fileName : kConfigFile.defaultFileName); }

ConfigLineCache& CConfig::Cache() const { return ConfigCache(); }
