#pragma once
// The diagnostic relay's record of one connection: where it stands and its
// dump file. The target connection is the connection's second socket.
#include "foundation/CStdFile.h"
#include "proxy/TargetConnector.h"
#include "server/ConnectionState.h"

#include <cstdint>
#include <string>

struct DebugBridgeState : ConnectionState {
    enum : int32_t {
        kConnect = 0, // look the target up and start the connect
        kWaitConnect = 1,
        kRelay = 2,
        kClose = -1,
    };

    int32_t state = kConnect;
    CStdFile dumpFile;
    // Bytes written to the dump; it stops at the cap with a closing line.
    uint64_t dumpBytes = 0;
    bool dumpFull = false;
    TargetConnector connector;

    // Writes one block: the 20-byte direction label, the piece, a closing line end.
    void DumpPiece(const char* label, const char* data, uint32_t length, uint64_t cap);

    std::string StateDump() const override { return " State: " + std::to_string(state); }
    int64_t ProgressMark() const override { return state; }
};
