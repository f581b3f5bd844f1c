#pragma once
// The daemon's few machine-wide values (the registry key
// "Software\Ixta Server\2.0": "CIndex", "RasLock", "TimeSet") kept in a small
// key=value file, replaced atomically under a named lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace platform {

class RegistryStore {
public:
    // Default file: the environment variable IXTA_REGISTRY_FILE when set,
    // else "Registry.dat" in the program folder.
    RegistryStore();
    explicit RegistryStore(std::string path);

    std::optional<uint32_t> GetDword(const std::string& name) const;
    bool SetDword(const std::string& name, uint32_t value);
    bool DeleteValue(const std::string& name);

    const std::string& Path() const { return path_; }

private:
    std::map<std::string, std::string> Load() const;
    bool Save(const std::map<std::string, std::string>& values) const;

    std::string path_;
};

} // namespace platform
