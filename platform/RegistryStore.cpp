/*
 * Keeps named numbers as text lines in one file and holds no values in memory. Each public read or
 * change takes the named lock, loads the whole file and, for a change, writes the whole file back.
 * Load and Save take no lock themselves, so their callers must hold it.
 */
#include "platform/RegistryStore.h"

#include "platform/FileSystem.h"
#include "platform/NamedMutex.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform {

namespace {
const char* const kLockName = "IxtaRegistry";
}

namespace {
// Tests and side-by-side installations point the store elsewhere.
std::string DefaultPath() {
    const char* path = std::getenv("IXTA_REGISTRY_FILE");
    // A variable that is set but empty counts as unset.
    if (path && *path) return path;
    return ProgramFolder() + "/Registry.dat";
}
} // namespace

RegistryStore::RegistryStore() : path_(DefaultPath()) {}

RegistryStore::RegistryStore(std::string path) : path_(std::move(path)) {}

std::map<std::string, std::string> RegistryStore::Load() const {
    std::map<std::string, std::string> values;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        // Splits at the first '=', so "a=b=c" gives the name "a" and the value "b=c". A line
        // without '=' is dropped and is gone after the next Save; of duplicate names the last
        // wins.
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

bool RegistryStore::Save(const std::map<std::string, std::string>& values) const {
    std::ostringstream out;
    for (const auto& [name, value] : values) out << name << '=' << value << '\n';
    uint32_t error = 0;
    return ReplaceFileContents(path_, out.str(), error);
}

std::optional<uint32_t> RegistryStore::GetDword(const std::string& name) const {
    NamedMutex mutex(kLockName);
    NamedMutexLock lock(mutex);
    auto values = Load();
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    try {
        return static_cast<uint32_t>(std::stoul(it->second));
    } catch (...) {
        // Text that is no number reads as a missing value.
        return std::nullopt;
    }
}

bool RegistryStore::SetDword(const std::string& name, uint32_t value) {
    NamedMutex mutex(kLockName);
    NamedMutexLock lock(mutex);
    // Without the lock, another writer's change made between Load and Save would be lost.
    if (!lock.Held()) return false;
    auto values = Load();
    values[name] = std::to_string(value);
    return Save(values);
}

bool RegistryStore::DeleteValue(const std::string& name) {
    NamedMutex mutex(kLockName);
    NamedMutexLock lock(mutex);
    if (!lock.Held()) return false;
    auto values = Load();
    // An absent name answers false and leaves the file untouched.
    if (values.erase(name) == 0) return false;
    return Save(values);
}

} // namespace platform
