#pragma once
// One TFTP transfer: the record of a "Tftp Server" connection and the
// exchange it runs. It sees packets, not sockets: the server hands it what
// the client sent and sends what it answers, so the exchange can be driven
// without a network.
#include "platform/ConfinedFolder.h"
#include "platform/PendingFile.h"
#include "platform/UniqueFd.h"
#include "server/ClientAddressLimit.h"
#include "server/ConnectionState.h"
#include "services/TftpPacket.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TftpTransferState : ConnectionState {
    enum State : int32_t {
        kRequest = 0,
        kTransferring = 1,
        kLastAck = 2,      // read: the last DATA is out, waiting for its ACK
        kOptionAckSent = 3, // read: waiting for ACK 0 of the option acknowledgement
        kEnded = -1,
    };
    // Time-outs in a row that end a transfer.
    static constexpr size_t kMaxRetries = 3;

    // Starts the transfer of a request for a file below `root`: the packet to
    // send first. An error packet leaves the state at kEnded.
    std::string Begin(const tftp::Request& request, const platform::ConfinedFolder& root);
    // A packet from the client: the packet to answer, or empty for none.
    std::string OnPacket(const uint8_t* data, size_t length);
    // The time-out ran out: the last packet to send again, or empty when the
    // transfer ends.
    std::string OnTimeout();
    // True once the transfer has completed (its log line is due).
    bool Completed() const { return completed; }

    std::string clientAddress;
    uint16_t clientPort = 0;
    int32_t state = kRequest;
    uint16_t opcode = 0;
    std::string fileName;
    std::string mode;
    platform::UniqueFd file;                    // read: the file being sent
    std::unique_ptr<platform::PendingFile> upload; // write: the file being stored
    std::vector<uint8_t> block;
    size_t blockLength = 0;
    size_t retries = 0;
    size_t blockSize = tftp::kDefaultBlockSize;
    uint32_t timeout = 0; // seconds from the timeout option; 0: the default
    uint64_t transferSize = 0;
    uint16_t blockNumber = 0;
    int64_t totalBytes = 0;
    // The client address's place among the transfers (CTftpServer::Admit).
    ClientAddressLimit::Slot place;

private:
    std::string BeginRead(const tftp::Options& options, const platform::ConfinedFolder& root);
    std::string BeginWrite(const tftp::Options& options, const platform::ConfinedFolder& root);
    std::string OnAck(uint16_t acknowledged);
    std::string OnData(uint16_t number, const uint8_t* data, size_t length);
    // Reads the next block and answers its DATA packet.
    std::string SendNextBlock();
    std::string Fail(uint16_t code, const char* message);
    std::string Remember(std::string packet);

    std::string lastPacket;
    bool completed = false;
};
