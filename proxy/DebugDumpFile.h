#pragma once
// One connection's dump of the diagnostic relay. The file is made with the
// first piece, so a connection that never relays leaves none; each piece
// takes its room in the shared space of the dumps first. A dump stops at its
// own cap, or where the space has no room left, with a closing line; the
// relay goes on without it.
#include "foundation/CStdFile.h"

#include <cstdint>
#include <string>

class DebugDumpSpace;

class DebugDumpFile {
public:
    // A dump stops growing here.
    static constexpr uint64_t kMaxBytes = 64ull * 1024 * 1024;

    explicit DebugDumpFile(DebugDumpSpace& space, uint64_t cap = kMaxBytes);
    ~DebugDumpFile() { Close(); }
    DebugDumpFile(const DebugDumpFile&) = delete;
    DebugDumpFile& operator=(const DebugDumpFile&) = delete;

    // Writes one block: the 20-byte direction label, the piece, a closing line end.
    void Write(const char* label, const char* data, uint32_t length);
    // Closes the file and leaves it to the space.
    void Close();
    // The file's name once made.
    const std::string& Name() const { return m_Name; }

private:
    void Stop(const std::string& reason);

    DebugDumpSpace& m_Space;
    const uint64_t m_Cap;
    CStdFile m_File;
    std::string m_Name;
    uint64_t m_Bytes = 0;
    bool m_Stopped = false;
};
