#pragma once
// Handle on the process-wide cache of "Settings.ini" (relative to the working
// folder): state the daemon writes itself. Always plain text; loads and saves
// hold the named mutex "IxtaSettings". Independent of CConfig's cache.
#include "foundation/ConfigStore.h"

class CSettings : public ConfigStore {
public:
    CSettings() = default;
    // Replaces the process-wide file name (and drops what was cached for the old one).
    explicit CSettings(const char* fileName);
    ~CSettings() override = default;

private:
    ConfigLineCache& Cache() const override;
};
