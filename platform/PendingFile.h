#pragma once
// A new file that appears under its name only once it is complete: it is
// written under a temporary name in the same folder and renamed, never over
// an existing file, when committed. Dropped unfinished, it leaves nothing.
#include "platform/ConfinedFolder.h"
#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile() { Discard(); }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Starts the file `name` below the folder; false with `winError` set when
    // the name is taken (80) or can't be created there.
    bool Create(const ConfinedFolder& folder, const std::string& name, uint32_t& winError);
    bool Write(const void* data, size_t length);
    // Flushes the file and gives it its name; false with `winError` set, and
    // the temporary file removed, when that fails or the name was taken meanwhile.
    bool Commit(uint32_t& winError);
    // Removes the temporary file unless it was committed.
    void Discard();

private:
    UniqueFd folder_;
    UniqueFd file_;
    std::string name_;
    std::string temporaryName_;
};

} // namespace platform
