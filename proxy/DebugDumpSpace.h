#pragma once
// The room that all dump files of the diagnostic relay share in their
// folder. A dump stops at its own cap, but connections keep coming, so the
// dumps together are bounded too: in bytes and in files. Room for a piece
// is made by removing the oldest dumps that no connection writes any more;
// when the dumps being written fill the bound by themselves, the piece is
// not dumped (the relay goes on). Keeping the files below the count of
// numbers means a new dump always finds a number. Safe for any thread.
#include "platform/FolderSearch.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <map>
#include <string>
#include <vector>

class CStdFile;

class DebugDumpSpace {
public:
    // The bounds of the working folder's dumps: four full dumps, and far
    // fewer files than there are dump numbers.
    static constexpr uint64_t kMaxBytesInAll = 256ull * 1024 * 1024;
    static constexpr size_t kMaxFiles = 1000;

    // The dumps in `folder` ("" is the working folder) within the bounds.
    DebugDumpSpace(std::string folder, uint64_t maxBytes, size_t maxFiles);

    // The working folder's dumps, under the bounds above.
    static DebugDumpSpace& Working();

    // Creates a new dump with room for its first `bytes`: its name, or empty
    // when there is no room or no number is free. The name counts as written
    // until Closed.
    std::string Open(CStdFile& file, uint64_t bytes);
    // Room for `bytes` more in the open dump `name`; false when even without
    // every dump nobody writes they would pass the bound.
    bool Grant(const std::string& name, uint64_t bytes);
    // The dump is no longer written: it may be removed to make room.
    void Closed(const std::string& name);

private:
    // Counts the dumps on disk, those being written by what they were
    // granted (their last pieces may not be written yet); the oldest first.
    std::vector<platform::FolderEntry> Survey();
    // Removes the oldest dumps nobody writes while the files or the bytes
    // with `bytes` more would pass their bound (`adding` a file).
    void MakeRoom(std::vector<platform::FolderEntry>& dumps, uint64_t bytes, bool adding);
    bool Fits(uint64_t bytes) const { return m_Bytes + bytes <= m_MaxBytes; }

    const std::string m_Folder;
    const uint64_t m_MaxBytes;
    const size_t m_MaxFiles;
    std::mutex m_Lock;
    // The bytes of all dumps, as last counted and granted since.
    uint64_t m_Bytes = 0;
    // The dumps being written, with the bytes granted to each.
    std::map<std::string, uint64_t> m_Open;
    // A folder without a free number is logged once, until a dump is made again.
    bool m_NoNumberLogged = false;
};
