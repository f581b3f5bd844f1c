#pragma once
// Handle on the process-wide cache of the configuration file "Ixta.ini"
// (relative to the working folder). The file is saved enciphered; loads and
// saves hold the named mutex "IxtaIni".
#include "foundation/ConfigStore.h"

class CConfig : public ConfigStore {
public:
    CConfig() = default;
    // Replaces the process-wide file name (and drops what was cached for the old one).
    explicit CConfig(const char* fileName);
    ~CConfig() override = default;

private:
    ConfigLineCache& Cache() const override;
};
