// A TFTP request as the server reads it, its options, and the exchange that
// follows: the rest of the input is cut into the client's next packets. A
// read never opens a file outside the root; writes land inside it.
#include "FuzzFolder.h"
#include "platform/ConfinedFolder.h"
#include "services/TftpPacket.h"
#include "services/TftpTransferState.h"

#include <algorithm>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TempDir& dir = FuzzFolder::Get("[TFTPSERVER]\r\n");
    static const bool made = [&dir] {
        std::filesystem::create_directories(dir.File("root/sub"));
        std::filesystem::create_directories(dir.File("outside"));
        dir.Write("root/a.bin", std::string(1500, 'a'));
        dir.Write("outside/secret", "secret");
        std::filesystem::create_directory_symlink(dir.File("outside"), dir.File("root/out"));
        return true;
    }();
    (void)made;
    // The first byte says how long the request is; the rest are later packets.
    const size_t requestLength = size ? std::min<size_t>(data[0], size - 1) : 0;
    const uint8_t* request = data + (size ? 1 : 0);
    tftp::Request parsed;
    if (!tftp::ParseRequest(request, requestLength, parsed)) return 0;
    const tftp::Options options = tftp::ReadOptions(parsed);
    tftp::BuildOptionAck(options, options.transferSize);
    platform::ConfinedFolder::IsPlainName(parsed.fileName);

    const platform::ConfinedFolder root(dir.File("root"));
    TftpTransferState transfer;
    transfer.Begin(parsed, root);
    const uint8_t* packet = request + requestLength;
    size_t left = size - (packet - data);
    // Each later packet is preceded by its length byte.
    while (left > 1 && transfer.state != TftpTransferState::kEnded) {
        const size_t length = std::min<size_t>(packet[0], left - 1);
        transfer.OnPacket(packet + 1, length);
        packet += length + 1;
        left -= length + 1;
    }
    if (transfer.state != TftpTransferState::kEnded) transfer.OnTimeout();
    return 0;
}
