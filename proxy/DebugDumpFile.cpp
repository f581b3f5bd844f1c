#include "proxy/DebugDumpFile.h"

#include "proxy/DebugDump.h"
#include "proxy/DebugDumpSpace.h"

DebugDumpFile::DebugDumpFile(DebugDumpSpace& space, uint64_t cap) : m_Space(space), m_Cap(cap) {}

void DebugDumpFile::Write(const char* label, const char* data, uint32_t length) {
    if (m_Stopped) return;
    const std::string block = std::string(label) + DumpData(data, length) + "\r\n";
    if (!m_File.IsOpen()) {
        m_Name = m_Space.Open(m_File, block.size());
        // Without room or a number the connection has no dump at all.
        m_Stopped = m_Name.empty();
    } else if (m_Bytes + block.size() > m_Cap) {
        // A forgotten relay must not fill the disk.
        return Stop(std::to_string(m_Cap) + " Bytes erreicht");
    } else if (!m_Space.Grant(m_Name, block.size())) {
        return Stop("kein Platz mehr fuer Dumps");
    }
    if (m_Stopped) return;
    // A failed write is not the relay's concern: the traffic goes on.
    m_File.Write(block.data(), static_cast<int32_t>(block.size()));
    m_Bytes += block.size();
}

void DebugDumpFile::Stop(const std::string& reason) {
    m_Stopped = true;
    const std::string end = "Dump beendet: " + reason + ", die Verbindung laeuft weiter.\r\n";
    if (m_Space.Grant(m_Name, end.size())) m_File.Write(end.data(), static_cast<int32_t>(end.size()));
}

void DebugDumpFile::Close() {
    if (!m_File.IsOpen()) return;
    m_File.Close();
    m_Space.Closed(m_Name);
}
