#include "proxy/DebugBridgeState.h"

#include "proxy/DebugDump.h"

#include <string>

void DebugBridgeState::DumpPiece(const char* label, const char* data, uint32_t length, uint64_t cap) {
    if (!dumpFile.IsOpen() || dumpFull) return;
    const std::string block = std::string(label) + DumpData(data, length) + "\r\n";
    if (dumpBytes + block.size() > cap) {
        // A forgotten relay must not fill the disk.
        const std::string end = "Dump beendet: " + std::to_string(cap) + " Bytes erreicht, die Verbindung laeuft weiter.\r\n";
        dumpFile.Write(end.data(), static_cast<int32_t>(end.size()));
        dumpFull = true;
        return;
    }
    // A failed write is not the relay's concern: the traffic goes on.
    dumpFile.Write(block.data(), static_cast<int32_t>(block.size()));
    dumpBytes += block.size();
}
