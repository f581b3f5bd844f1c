#pragma once
// A folder whose files are reached by relative names that can never lead
// out of it: ".." and absolute names are refused, and symbolic links are
// followed only while they stay inside (openat2 with RESOLVE_BENEATH; where
// the kernel lacks it, no symbolic link is followed at all).
#include "platform/UniqueFd.h"

#include <cstdint>
#include <string>

namespace platform {

class ConfinedFolder {
public:
    explicit ConfinedFolder(const std::string& path);

    bool IsOpen() const { return static_cast<bool>(root_); }

    // True for a non-empty relative name with "/" separators whose parts are
    // neither empty nor "." nor "..", and without backslashes.
    static bool IsPlainName(const std::string& name);

    // Opens an existing regular file for reading; an invalid descriptor with
    // `winError` set otherwise (folders, devices and FIFOs are refused).
    UniqueFd OpenForReading(const std::string& name, uint32_t& winError) const;
    // Opens the folder that holds `name` (O_PATH) and gives the name's last part.
    UniqueFd OpenParent(const std::string& name, std::string& lastPart, uint32_t& winError) const;

private:
    int OpenBeneath(const std::string& name, int flags) const;

    UniqueFd root_;
};

} // namespace platform
