#pragma once
// The working folder of a fuzz target: a temporary folder with "Ixta.ini"
// and "Logfiles/", made once per process and made the current folder, as
// the daemon's own working folder is.
#include "foundation/CConfig.h"
#include "support/TempDir.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

class FuzzFolder {
public:
    // The folder, made on first use with the settings text as "Ixta.ini".
    static const TempDir& Get(const std::string& ini) {
        static FuzzFolder folder(ini);
        return folder.dir_;
    }

private:
    explicit FuzzFolder(const std::string& ini) {
        setenv("IXTA_LOCK_DIR", dir_.Path().c_str(), 1);
        std::filesystem::create_directory(dir_.File("Logfiles"));
        dir_.Write("Ixta.ini", ini);
        std::filesystem::current_path(dir_.Path());
        CConfig config(dir_.File("Ixta.ini").c_str());
        config.LoadFile();
    }

    TempDir dir_;
};

// The fuzz input as a text.
inline std::string FuzzText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}
